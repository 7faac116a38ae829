// Lists the casts in TypeScript files: `as` (but `as const`), `<T>value`,
// non-null `!`, and @ts- directives. Exits 1 when it finds any.
import { readFileSync } from "node:fs";
import ts from "typescript";

let found = 0;
for (const path of process.argv.slice(2)) {
  const text = readFileSync(path, "utf8");
  const source = ts.createSourceFile(path, text, ts.ScriptTarget.Latest, true);
  const report = (node, what) => {
    const { line } = source.getLineAndCharacterOfPosition(node.getStart());
    console.log(`${path}:${line + 1}: ${what}`);
    found += 1;
  };
  const visit = (node) => {
    if (ts.isAsExpression(node) && !(ts.isTypeReferenceNode(node.type) &&
                                     node.type.getText() === "const")) {
      report(node, "cast with as");
    } else if (ts.isTypeAssertionExpression(node)) {
      report(node, "cast with <T>");
    } else if (ts.isNonNullExpression(node)) {
      report(node, "non-null assertion");
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  for (const match of text.matchAll(/@ts-(ignore|expect-error|nocheck)/g)) {
    report({ getStart: () => match.index }, `@ts-${match[1]}`);
  }
}
process.exit(found === 0 ? 0 : 1);
