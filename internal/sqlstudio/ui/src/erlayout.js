// The layout of a relation diagram: a box per table with a row per column, tables that refer to
// others placed right of the tables they refer to, and a curve per foreign-key column from its
// row to the row of the column it references.

export const rowH = 18;
export const headH = 24;
const charW = 7.2; // of the diagram's 12px monospace text
const padX = 10;
const gapX = 80;
const gapY = 28;
const maxRows = 30; // columns beyond these show as one "…" row
const maxChars = 36;
const maxColumnHeight = 1200; // a level taller than this wraps into a further column

export function clip(s) {
  return s.length > maxChars ? s.slice(0, maxChars - 1) + '…' : s;
}

// Each table's level: 0 for a table that refers to no other, else one more than the highest
// level among the tables it refers to. A reference that closes a cycle counts as none.
function levels(tables, relations) {
  const refs = new Map(tables.map((t) => [t, new Set()]));
  for (const r of relations) {
    if (r.table !== r.refTable && refs.has(r.table) && refs.has(r.refTable)) refs.get(r.table).add(r.refTable);
  }
  const level = new Map();
  const visiting = new Set();
  const visit = (t) => {
    if (level.has(t)) return level.get(t);
    if (visiting.has(t)) return -1;
    visiting.add(t);
    let l = 0;
    for (const p of refs.get(t)) l = Math.max(l, visit(p) + 1);
    visiting.delete(t);
    level.set(t, l);
    return l;
  };
  for (const t of tables) visit(t);
  return level;
}

// tables: names; columns: map from table to its column names (a table missing from it shows the
// columns its relations name); relations: {table, column, refTable, refColumn}.
// Returns {boxes: [{name, x, y, w, h, rows: [{text, key}]}], edges: [{from, to, d}], width, height}.
export function layout(tables, columns, relations) {
  const inRelations = (t) => [
    ...new Set(relations.flatMap((r) => [r.table === t ? r.column : null, r.refTable === t ? r.refColumn : null]).filter(Boolean)),
  ];
  const fkCols = new Set(relations.map((r) => r.table + '\u0000' + r.column));
  const boxes = new Map();
  for (const name of tables) {
    const all = (columns && columns[name]) || inRelations(name);
    const shown = all.length > maxRows ? all.slice(0, maxRows - 1) : all;
    const rows = shown.map((c) => ({text: clip(c), column: c, key: fkCols.has(name + '\u0000' + c)}));
    if (shown.length < all.length) rows.push({text: '… +' + (all.length - shown.length), column: null, key: false});
    const chars = Math.max(clip(name).length + 2, ...rows.map((r) => r.text.length));
    boxes.set(name, {name, label: clip(name), rows, w: Math.max(120, Math.ceil(chars * charW) + 2 * padX), h: headH + rows.length * rowH + 6, x: 0, y: 0});
  }

  // Columns of boxes, level by level, in name order; a tall level wraps.
  const level = levels(tables, relations);
  const byLevel = [];
  for (const name of [...tables].sort()) {
    const l = level.get(name) || 0;
    (byLevel[l] = byLevel[l] || []).push(boxes.get(name));
  }
  let x = 0, height = 0;
  for (const group of byLevel.filter(Boolean)) {
    let y = 0, w = 0;
    for (const b of group) {
      if (y > 0 && y + b.h > maxColumnHeight) {
        x += w + gapX;
        y = 0;
        w = 0;
      }
      b.x = x;
      b.y = y;
      y += b.h + gapY;
      w = Math.max(w, b.w);
      height = Math.max(height, b.y + b.h);
    }
    x += w + gapX;
  }

  // The y of a column's row in its box: its own row, the "…" row for a hidden one, the head for
  // one the box does not list.
  const rowY = (b, col) => {
    let i = b.rows.findIndex((r) => r.column === col);
    if (i < 0 && b.rows.length && b.rows[b.rows.length - 1].column === null) i = b.rows.length - 1;
    return i < 0 ? b.y + headH / 2 : b.y + headH + i * rowH + rowH / 2;
  };
  const edges = [];
  for (const r of relations) {
    const from = boxes.get(r.table), to = boxes.get(r.refTable);
    if (!from || !to) continue;
    const y1 = rowY(from, r.column), y2 = rowY(to, r.refColumn);
    let d;
    if (from === to || Math.abs(from.x - to.x) < 1) {
      // The same column of boxes: a loop out of the right-hand sides.
      const x1 = from.x + from.w, x2 = to.x + to.w, out = Math.max(x1, x2) + 40;
      d = `M${x1},${y1} C${out},${y1} ${out},${y2} ${x2},${y2}`;
    } else if (from.x > to.x) {
      const x1 = from.x, x2 = to.x + to.w, mid = (x1 + x2) / 2;
      d = `M${x1},${y1} C${mid},${y1} ${mid},${y2} ${x2},${y2}`;
    } else {
      const x1 = from.x + from.w, x2 = to.x, mid = (x1 + x2) / 2;
      d = `M${x1},${y1} C${mid},${y1} ${mid},${y2} ${x2},${y2}`;
    }
    edges.push({from: r.table, column: r.column, to: r.refTable, refColumn: r.refColumn, d});
  }
  const list = [...boxes.values()];
  const width = Math.max(0, ...list.map((b) => b.x + b.w)) + 40;
  return {boxes: list, edges, width: Math.max(width, 200), height: Math.max(height, 100) + 20};
}
