'use strict';
// The table of scripts/soak: node scripts/soak-table.js DIR RUNS, where DIR holds run-<k>.xml
// (ctest's JUnit output) for k = 1..RUNS. Prints one row a suite with its result in each run,
// then the first line of every failure; exits 1 when any suite failed in any run.
const fs = require('node:fs');
const path = require('node:path');

const [dir, runsText] = process.argv.slice(2);
const runs = Number(runsText);

const unescape = (s) => s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"')
  .replace(/&apos;/g, "'").replace(/&#(\d+);/g, (_, n) => String.fromCharCode(Number(n))).replace(/&amp;/g, '&');

// The line that says what went wrong first: node:test's first failed case and its error, a
// GoogleTest failure, a sanitizer's report, or else the last line of the output.
function firstFailure(output) {
  const lines = output.split('\n');
  const notOk = lines.findIndex((l) => /^\s*not ok \d+ /.test(l) && !/subtestsFailed/.test(l));
  if (notOk >= 0) {
    const at = lines.slice(notOk + 1, notOk + 40).findIndex((l) => /^\s*error: /.test(l));
    let err = at >= 0 ? lines[notOk + 1 + at].trim() : '';
    if (/^error: [|>]-?$/.test(err)) err = `error: ${(lines[notOk + 2 + at] || '').trim()}`; // YAML's block text
    return `${lines[notOk].trim()}${err ? ` — ${err}` : ''}`;
  }
  const marked = lines.find((l) => /\[  FAILED  \]|ERROR: (Address|Thread|Undefined)|runtime error:|Test timeout/.test(l));
  if (marked) return marked.trim();
  return (lines.filter((l) => l.trim()).pop() || '(no output)').trim();
}

const suites = new Map(); // name -> array of results, one a run
const failures = [];
for (let k = 1; k <= runs; k++) {
  const file = path.join(dir, `run-${k}.xml`);
  if (!fs.existsSync(file)) {
    failures.push(`run ${k}: no results (ctest did not run; see ${path.join(dir, `run-${k}.log`)})`);
    continue;
  }
  const xml = fs.readFileSync(file, 'utf8');
  for (const m of xml.matchAll(/<testcase\b([^>]*?)(\/>|>([\s\S]*?)<\/testcase>)/g)) {
    const attr = (n) => { const a = m[1].match(new RegExp(`\\b${n}="([^"]*)"`)); return a ? unescape(a[1]) : ''; };
    const name = attr('name');
    const status = attr('status');
    const body = m[3] || '';
    const failed = status === 'fail' || /<failure\b/.test(body);
    const skipped = /<skipped\b/.test(body) || status === 'notrun' || status === 'disabled';
    const result = failed ? 'FAIL' : skipped ? 'skip' : 'ok';
    if (!suites.has(name)) suites.set(name, Array(runs).fill('-'));
    suites.get(name)[k - 1] = result;
    if (failed) {
      const out = body.match(/<system-out>([\s\S]*?)<\/system-out>/);
      failures.push(`run ${k} ${name}: ${firstFailure(out ? unescape(out[1]) : '')}`);
    }
  }
}

const names = [...suites.keys()].sort();
const width = Math.max(5, ...names.map((n) => n.length));
const head = `${'suite'.padEnd(width)}  ${Array.from({ length: runs }, (_, i) => `run ${i + 1}`.padEnd(6)).join(' ')}`;
console.log(`\n${head}\n${'-'.repeat(head.length)}`);
for (const n of names) console.log(`${n.padEnd(width)}  ${suites.get(n).map((r) => r.padEnd(6)).join(' ')}`);
const failedRuns = [...suites.values()].flat().filter((r) => r === 'FAIL').length;
console.log(`\n${names.length} suites x ${runs} runs: ${failedRuns} failed`);
if (failures.length) {
  console.log('\nfailures:');
  for (const f of failures) console.log(`  ${f.slice(0, 400)}`);
}
process.exit(failures.length ? 1 : 0);
