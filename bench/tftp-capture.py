#!/usr/bin/env python3
"""Kernel-timestamped view of the TFTP packets on one interface, for bench/tftp.

    tftp-capture.py IFACE      (root, inside the device namespace of the test bed)

Prints one JSON line for each write request and each last data block (fewer than 512 data
bytes) to or from port 69 seen on IFACE, and for each error packet:
{"ts": seconds (float, the kernel's receive or send time), "out": sent by this side,
"sport", "dport", "op": TFTP opcode, "block": block number or null, "len": UDP payload size}.
Prints {"ready": true} once listening. Ends when its standard input closes.
"""
import ctypes
import json
import os
import socket
import struct
import sys
import threading

ETH_P_ALL = 0x0003
SO_TIMESTAMPNS = 35
PACKET_OUTGOING = 4
SO_ATTACH_FILTER = 26

# A classic BPF filter, so that only the packets of interest wake this process: IPv4, UDP, not
# a fragment, port 69 at either end, shorter than a full data block, and not an acknowledgement.
DROP = 16
FILTER = [
    (0x28, 0, 0, 12),                 # 0  ldh [12]          ether type
    (0x15, 0, DROP - 2, 0x0800),      # 1  jeq IPv4
    (0x30, 0, 0, 23),                 # 2  ldb [23]          protocol
    (0x15, 0, DROP - 4, 17),          # 3  jeq UDP
    (0x28, 0, 0, 20),                 # 4  ldh [20]          fragment offset
    (0x45, DROP - 6, 0, 0x1FFF),      # 5  jset -> drop
    (0xB1, 0, 0, 14),                 # 6  ldxb 4*([14]&0xf) IP header length
    (0x48, 0, 0, 14),                 # 7  ldh [x+14]        source port
    (0x15, 2, 0, 69),                 # 8  jeq 69 -> 11
    (0x48, 0, 0, 16),                 # 9  ldh [x+16]        destination port
    (0x15, 0, DROP - 11, 69),         # 10 jeq 69
    (0x48, 0, 0, 18),                 # 11 ldh [x+18]        UDP length
    (0x35, DROP - 13, 0, 8 + 4 + 512),  # 12 jge full block -> drop
    (0x48, 0, 0, 22),                 # 13 ldh [x+22]        opcode
    (0x15, DROP - 15, 0, 4),          # 14 jeq ack -> drop
    (0x06, 0, 0, 0xFFFF),             # 15 accept
    (0x06, 0, 0, 0),                  # 16 drop
]


def main():
    iface = sys.argv[1]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *ins) for ins in FILTER))
    s.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, struct.pack("HL", len(FILTER), ctypes.addressof(code)))
    s.bind((iface, 0))
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    # End with the parent: when standard input closes.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    print(json.dumps({"ready": True}), flush=True)
    while True:
        data, anc, _flags, addr = s.recvmsg(4096, 1024)
        ts = None
        for level, kind, raw in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("qq", raw[:16])
                ts = sec + nsec / 1e9
        if ts is None or len(data) < 14 + 20 + 8 or data[12:14] != b"\x08\x00":
            continue
        ihl = (data[14] & 0x0F) * 4
        if data[14 + 9] != 17:
            continue
        udp = 14 + ihl
        sport, dport, ulen = struct.unpack("!HHH", data[udp:udp + 6])
        if 69 not in (sport, dport):
            continue
        payload = data[udp + 8:udp + ulen]
        op = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
        block = struct.unpack("!H", payload[2:4])[0] if op in (3, 4) and len(payload) >= 4 else None
        if not (op in (2, 5) or (op == 3 and len(payload) < 4 + 512)):
            continue
        print(json.dumps({"ts": ts, "out": addr[2] == PACKET_OUTGOING, "sport": sport, "dport": dport,
                          "op": op, "block": block, "len": len(payload)}), flush=True)


if __name__ == "__main__":
    main()
