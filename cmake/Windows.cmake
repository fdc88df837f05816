# The Windows build (preset `windows`, toolchain cmake/mingw-w64-x86_64.cmake).
#
# kelva_windows_deps(): the header-only libraries and GoogleTest, which find_package cannot take
# from the build host for another target.
# kelva_windows_targets(): the Windows libraries, the executable's resources, and the tests, which
# run the program under Wine inside the test bed's network namespaces.

# Boost and nlohmann/json are header-only and the same for every target, so the build host's
# copies serve. Only those two folders are made visible (through links in a folder of the build),
# never the host's /usr/include itself: its C library headers would shadow mingw-w64's.
set(KELVA_HOST_INCLUDE_DIR /usr/include CACHE PATH "Folder holding the host's boost/ and nlohmann/ headers")

macro(kelva_windows_deps)
  set(_inc ${CMAKE_BINARY_DIR}/host-include)
  file(MAKE_DIRECTORY ${_inc})
  foreach(_lib boost nlohmann)
    if(NOT EXISTS ${KELVA_HOST_INCLUDE_DIR}/${_lib})
      message(FATAL_ERROR "${KELVA_HOST_INCLUDE_DIR}/${_lib} is missing (scripts/install-deps installs it)")
    endif()
    file(CREATE_LINK ${KELVA_HOST_INCLUDE_DIR}/${_lib} ${_inc}/${_lib} SYMBOLIC)
  endforeach()

  file(STRINGS ${_inc}/boost/version.hpp _bv REGEX "^#define BOOST_VERSION [0-9]+")
  string(REGEX REPLACE ".* ([0-9]+)$" "\\1" _bv "${_bv}")
  if(_bv LESS 108100)
    message(FATAL_ERROR "Boost 1.81 or newer needed, found ${_bv}")
  endif()
  file(STRINGS ${_inc}/nlohmann/detail/abi_macros.hpp _jv REGEX "^#define NLOHMANN_JSON_VERSION_M(AJOR|INOR) ")
  string(REGEX REPLACE "[^0-9]*([0-9]+)[^0-9]+([0-9]+).*" "\\1.\\2" _jv "${_jv}")
  if(_jv VERSION_LESS 3.11)
    message(FATAL_ERROR "nlohmann/json 3.11 or newer needed, found ${_jv}")
  endif()

  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_inc})
  # Asio's sockets; Asio calls WSAStartup itself, from a static object of its socket headers.
  target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_inc})

  find_package(Threads REQUIRED)

  # Windows 10 API level; no min/max macros from windows.h; no rarely used parts of it.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
  # Asio waits on the I/O completion port of the program's one I/O loop, which lives as long as the
  # process (it once made a port per connection and dropped it with the connection: pages that
  # connected and dropped at once then crashed the program under Wine, and select() stood in).

  # GoogleTest built from Debian's sources (package googletest) with the cross compiler.
  set(KELVA_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KELVA_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endmacro()

# The version resource of KelvaWebSrv.exe, from the version record the program itself decodes,
# and its manifest.
function(kelva_windows_resources target)
  enable_language(RC)
  set(_json ${CMAKE_SOURCE_DIR}/src/app/res/versioninfo.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_json})
  file(READ ${_json} _vj)
  foreach(_kind File Product)
    set(_v "")
    foreach(_part Major Minor Patch Build)
      string(JSON _n GET "${_vj}" FixedFileInfo ${_kind}Version ${_part})
      list(APPEND _v ${_n})
    endforeach()
    string(TOUPPER ${_kind} _K)
    string(REPLACE ";" "," KELVA_RC_${_K}VERSION "${_v}")
    string(REPLACE ";" "." KELVA_RC_${_K}VERSION_DOTTED "${_v}")
  endforeach()
  foreach(_field FileFlagsMask FileFlags FileOS FileType FileSubType)
    string(JSON _x GET "${_vj}" FixedFileInfo ${_field})
    if(_x STREQUAL "")
      set(_x 0)
    endif()
    string(TOUPPER ${_field} _F)
    set(KELVA_RC_${_F} ${_x})
  endforeach()
  string(JSON _lang GET "${_vj}" VarFileInfo Translation LangID)
  string(JSON _cs GET "${_vj}" VarFileInfo Translation CharsetID)
  set(KELVA_RC_LANG ${_lang})
  set(KELVA_RC_CHARSET ${_cs})
  math(EXPR _block "${_lang} * 65536 + ${_cs}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING ${_block} 2 -1 _block)
  string(LENGTH ${_block} _len)
  while(_len LESS 8)
    string(PREPEND _block 0)
    math(EXPR _len "${_len} + 1")
  endwhile()
  string(TOUPPER ${_block} KELVA_RC_BLOCK)
  set(KELVA_RC_STRINGS "")
  string(JSON _count LENGTH "${_vj}" StringFileInfo)
  math(EXPR _last "${_count} - 1")
  foreach(_i RANGE ${_last})
    string(JSON _key MEMBER "${_vj}" StringFileInfo ${_i})
    string(JSON _val GET "${_vj}" StringFileInfo ${_key})
    string(REPLACE "\"" "\"\"" _val "${_val}")
    string(APPEND KELVA_RC_STRINGS "      VALUE \"${_key}\", \"${_val}\"\n")
  endforeach()
  set(KELVA_RC_MANIFEST ${CMAKE_BINARY_DIR}/KelvaWebSrv.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/KelvaWebSrv.manifest ${KELVA_RC_MANIFEST} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/KelvaWebSrv.rc.in ${CMAKE_BINARY_DIR}/KelvaWebSrv.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/KelvaWebSrv.rc)
  set_source_files_properties(${CMAKE_BINARY_DIR}/KelvaWebSrv.rc PROPERTIES OBJECT_DEPENDS ${KELVA_RC_MANIFEST})
  # The same manifest alone, for the tests of the platform code.
  file(WRITE ${CMAKE_BINARY_DIR}/manifest-only.rc "1 24 \"${KELVA_RC_MANIFEST}\"\n")
  set_source_files_properties(${CMAKE_BINARY_DIR}/manifest-only.rc PROPERTIES OBJECT_DEPENDS ${KELVA_RC_MANIFEST})
endfunction()

macro(kelva_windows_targets)
  # The interface list (iphlpapi); ws2_32 comes with Boost::headers.
  target_link_libraries(kelva_platform PUBLIC iphlpapi)
  kelva_windows_resources(KelvaWebSrv)

  # Unit tests of the Windows platform code: built for Windows, run under Wine in a namespace.
  file(GLOB _wsrc CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/*_test.cpp)
  # With them the group socket's, the switch connection's and the device datagram socket's own
  # unit tests, the same sources as in the Linux build: they run their Windows code against peers
  # on loopback.
  list(APPEND _wsrc ${CMAKE_SOURCE_DIR}/tests/unit/platform/files_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/unit/platform/records_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/unit/discovery/groupsock_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/unit/sshKey/conn_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/unit/frmw/datagram_test.cpp)
  add_executable(unit_windows ${_wsrc} ${CMAKE_BINARY_DIR}/manifest-only.rc)
  target_link_libraries(unit_windows PRIVATE kelva_frmw kelva_discovery kelva_sshKey GTest::gtest_main shell32 version)
  # The browser stand-in of the browser tests, beside them; so is the settings file.
  add_executable(record_url tests/windows/record_url.cpp)
  add_dependencies(unit_windows record_url KelvaWebSrv)
  add_test(NAME wine/unit_windows
    COMMAND node tests/lib/wine-run.js $<TARGET_FILE:unit_windows> --gtest_brief=1
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})

  # The end-to-end and browser suites against KelvaWebSrv.exe under Wine (see
  # tests/lib/testbed.js): the program's shell, the listening addresses and the Host rule, the
  # exit rule, the scan and the device commands, the update of every model, service mode over UDP
  # and over the switch, the switch reconfiguration with the SSH key, the outcomes the page is
  # told, images brought in from the page, the service journal (its folder, the flush and the
  # reading, and the records the commands write there, also across a program killed mid-update),
  # and the page driving all of it.
  set(KELVA_WINE_SUITES
    e2e/foundation e2e/access e2e/exit e2e/discovery-scan e2e/discovery-commands e2e/frmw-update
    e2e/service e2e/switch e2e/switch-settings e2e/outcomes e2e/ctrlc e2e/import e2e/bounds e2e/two-pages
    e2e/protocol e2e/console e2e/journal e2e/journal-records browser/devices browser/firmware browser/waits)
  foreach(_s ${KELVA_WINE_SUITES})
    get_filename_component(_n ${_s} NAME)
    set(_t wine/${_n})  # the suite's file name
    add_test(NAME ${_t} COMMAND node tests/${_s}.test.js WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    list(APPEND _wine_tests ${_t})
  endforeach()
  set_tests_properties(wine/unit_windows ${_wine_tests} PROPERTIES
    LABELS wine
    SKIP_RETURN_CODE 77
    TIMEOUT 900
    ENVIRONMENT "KELVA_BIN=$<TARGET_FILE:KelvaWebSrv>;KELVA_WINE=wine")
endmacro()
