// Reads MT940 files with two readers of npm, mt940-js and @centrapay/swift-parser, and writes
// what each makes of every file as one JSON line, in the statement model the bank tests compare:
//   {"file": ..., "mt940-js": PEER, "swift-parser": PEER}
//   PEER = {"statements": [{"account", "currency", "opening", "closing",
//                           "entries": [{"date": "YYYY-MM-DD", "amount": signed decimal text}]}]}
//        | {"error": text}
// Balances and amounts are signed (a debit negative). swift-parser refuses any line before the
// first tag (a bank's header such as "ABNANL2A" or ":940:"): where it refuses a file, it is given
// the file again from its first ":20:" on, and its answer says so ("from_first_20": true).
//
// Usage: node read_mt940.js <node_modules folder> <file>...
'use strict';

const fs = require('fs');
const path = require('path');

const modules = path.resolve(process.argv[2]);
const mt940js = require(path.join(modules, 'mt940-js'));
const swift = require(path.join(modules, '@centrapay/swift-parser'));

function two(n) {
  return String(n).padStart(2, '0');
}

// A Date of swift-parser, made at local midnight of the day the file names.
function day(date) {
  if (!(date instanceof Date) || isNaN(date)) return null;
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

function text(value) {
  return value === undefined || value === null ? null : String(value);
}

async function readMt940js(bytes) {
  const statements = await mt940js.read(bytes);
  return {
    statements: statements.map((s) => ({
      account: text(s.accountId),
      currency: text(s.openingBalance ? s.openingBalance.currency : null),
      opening: s.openingBalance ? text((s.openingBalance.isCredit ? 1 : -1) * s.openingBalance.value) : null,
      closing: s.closingBalance ? text((s.closingBalance.isCredit ? 1 : -1) * s.closingBalance.value) : null,
      entries: s.transactions.map((t) => ({date: t.valueDate, amount: text((t.isCredit ? 1 : -1) * t.amount)})),
    })),
  };
}

function readSwift(data) {
  const statements = swift.parse({type: 'mt940', data});
  return {
    statements: statements.map((s) => ({
      account: text(s.accountIdentification),
      currency: text(s.currency),
      opening: s.openingBalance ? s.openingBalance.toString() : null,
      closing: s.closingBalance ? s.closingBalance.toString() : null,
      entries: s.transactions.map((t) => ({date: day(t.date), amount: t.amount.toString()})),
    })),
  };
}

function message(error) {
  return String(error && error.message ? error.message : error).split('\n')[0];
}

async function main() {
  for (const file of process.argv.slice(3)) {
    const bytes = fs.readFileSync(file);
    const line = {file};
    try {
      line['mt940-js'] = await readMt940js(bytes);
    } catch (error) {
      line['mt940-js'] = {error: message(error)};
    }
    const data = bytes.toString('utf8');
    try {
      line['swift-parser'] = readSwift(data);
    } catch (error) {
      const first = data.indexOf(':20:');
      let answer = {error: message(error)};
      if (first > 0) {
        try {
          answer = readSwift(data.slice(first));
          answer.from_first_20 = true;
        } catch (again) {
          answer = {error: `${message(error)}; from its first ":20:" on: ${message(again)}`};
        }
      }
      line['swift-parser'] = answer;
    }
    process.stdout.write(JSON.stringify(line) + '\n');
  }
}

main().catch((error) => {
  process.stderr.write(message(error) + '\n');
  process.exit(1);
});
