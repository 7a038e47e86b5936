// Tokenizes script files with the TextMate grammar (vscode-textmate on the oniguruma engine, as
// editors run it) and compares the scope of every character with what the language makes of it:
// notes before the section line, the section line, comments (cut at the first "//", inside
// quotes too), directives, quoted texts (over several lines), declarations, goto points,
// keywords, built-ins, game commands, numbers and other names.
//   node check_scopes.js GRAMMAR FILE...
"use strict";
const fs = require("fs");
const vsctm = require("vscode-textmate");
const oniguruma = require("vscode-oniguruma");

const KEYWORDS = "IF ELSEIF ELSE SELECTCASE CASE CASEELSE DOWHILE GOTO SET GET EXEC".split(" ");
const BUILTINS = ("NOT AND OR XOR MINUS ADD SUB MUL DIV MOD ROUND INT RANDOM HEX VAL CHR ASC RGB " +
  "TEXTADD LEN LTRIM RTRIM TRIM LEFT RIGHT MID INSTR INSTRREV REPLACE UCASE LCASE EQUAL " +
  "NOTEQUAL GREATER LESS GREATEREQUAL LESSEQUAL TIMER").split(" ");
const GAME = ("PRINT GETVALUE SETVALUE REMOVEVALUE ADDVALUE SETENDOFVALUE GETENDOFVALUE " +
  "EXISTVALUE NEWOBJECT REMOVEOBJECT REMOVEUSER").split(" ");

// The scope each kind of character must carry; "name" must carry none of the marked ones.
const EXPECTED = {
  notes: "comment.block.documentation",
  section: "keyword.other.section",
  comment: "comment.line.double-slash",
  directive: "meta.preprocessor",
  string: "string.quoted",
  mark: "storage.modifier.declaration",
  declaration: "variable.other.declaration",
  colon: "punctuation.definition.label",
  label: "entity.name.label",
  keyword: "keyword.control",
  builtin: "support.function.builtin",
  game: "support.function.game",
  number: "constant.numeric",
  punctuation: "punctuation",
};
const NOT_FOR_NAMES = ["keyword", "support.function", "constant", "string", "comment", "variable.other.declaration"];

const isBlank = (c) => c === " " || c === "\t" || c === "\r" || c === "\n";
const isStructure = (c) => "(){},;".includes(c);
const isQuote = (c) => c === '"' || c === "'";

// The kind of every character of every line, as the loader and the parser read the file.
function expectedKinds(lines) {
  const out = [];
  let inSection = false;
  let quote = null;
  for (const line of lines) {
    const kinds = new Array(line.length).fill(null);
    const cut = line.indexOf("//");
    const code = cut >= 0 ? line.slice(0, cut) : line;
    if (cut >= 0) for (let i = cut; i < line.length; i++) kinds[i] = "comment";
    const trimmed = code.replace(/^ +| +$/g, "").toUpperCase();
    if (!inSection) {
      if (trimmed === "#MAINFILE" || trimmed === "#INCLUDEFILE") {
        inSection = true;
        const at = code.indexOf("#");
        for (let i = at; i < at + trimmed.length; i++) kinds[i] = "section";
      } else {
        for (let i = 0; i < code.length; i++) if (!isBlank(code[i])) kinds[i] = "notes";
      }
      out.push(kinds);
      continue;
    }
    if (code.replace(/^\s+/, "").startsWith("#")) {
      for (let i = 0; i < code.length; i++) if (!isBlank(code[i])) kinds[i] = "directive";
      out.push(kinds);
      continue;
    }
    let i = 0;
    while (i < code.length) {
      const c = code[i];
      if (quote !== null) {
        kinds[i] = "string";
        if (c === quote) quote = null;
        i++;
      } else if (isQuote(c)) {
        quote = c;
        kinds[i++] = "string";
      } else if (isBlank(c)) {
        i++;
      } else if (isStructure(c)) {
        kinds[i++] = "punctuation";
      } else {
        let j = i;
        while (j < code.length && !isBlank(code[j]) && !isStructure(code[j]) && !isQuote(code[j])) j++;
        const word = code.slice(i, j);
        const upper = word.toUpperCase();
        let kind = "name";
        const mark = word.startsWith("\u00c2\u00a7") ? 2 : word[0] === "\u00a7" ? 1 : 0;
        if (mark > 0) kind = "declaration";
        else if (word[0] === ":") kind = "label";
        else if (/^[-.0-9]+$/.test(word)) kind = "number";
        else if (KEYWORDS.includes(upper)) kind = "keyword";
        else if (BUILTINS.includes(upper)) kind = "builtin";
        else if (GAME.includes(upper)) kind = "game";
        for (let k = i; k < j; k++) kinds[k] = kind;
        for (let k = i; k < i + mark; k++) kinds[k] = "mark";
        if (kind === "label") kinds[i] = "colon";
        i = j;
      }
    }
    out.push(kinds);
  }
  return out;
}

async function main() {
  const [grammarPath, ...files] = process.argv.slice(2);
  const wasm = fs.readFileSync(require.resolve("vscode-oniguruma/release/onig.wasm")).buffer;
  await oniguruma.loadWASM(wasm);
  const registry = new vsctm.Registry({
    onigLib: Promise.resolve({
      createOnigScanner: (patterns) => new oniguruma.OnigScanner(patterns),
      createOnigString: (s) => new oniguruma.OnigString(s),
    }),
    loadGrammar: async (scopeName) =>
      scopeName === "source.vintorskript"
        ? vsctm.parseRawGrammar(fs.readFileSync(grammarPath, "utf8"), grammarPath)
        : null,
  });
  const grammar = await registry.loadGrammar("source.vintorskript");
  let failures = 0;
  const counted = {};
  for (const file of files) {
    // Script files are Windows-1252: the declaration mark is the single byte A7.
    const text = fs.readFileSync(file).toString("latin1");
    const lines = text.split(/\r\n|\r|\n/);
    const kinds = expectedKinds(lines);
    let stack = vsctm.INITIAL;
    lines.forEach((line, n) => {
      const result = grammar.tokenizeLine(line, stack);
      stack = result.ruleStack;
      const scopes = new Array(line.length).fill("");
      for (const t of result.tokens)
        for (let i = t.startIndex; i < Math.min(t.endIndex, line.length); i++) scopes[i] = t.scopes.join(" ");
      for (let i = 0; i < line.length; i++) {
        const kind = kinds[n][i];
        if (kind === null) continue;
        counted[kind] = (counted[kind] || 0) + 1;
        const ok = kind === "name"
          ? !NOT_FOR_NAMES.some((s) => scopes[i].includes(s))
          : scopes[i].includes(EXPECTED[kind]);
        if (!ok && failures++ < 30)
          console.log(`${file}:${n + 1}:${i + 1}: ${kind} "${line[i]}" has the scopes "${scopes[i]}"`);
      }
    });
  }
  const summary = Object.keys(counted).sort().map((k) => `${k} ${counted[k]}`).join(", ");
  console.log(`${files.length} files, characters checked: ${summary}`);
  if (failures > 0) {
    console.log(`${failures} characters with another scope than their kind's`);
    process.exit(1);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
