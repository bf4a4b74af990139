// The table import's reading of CSV and JSON files and its column matching, and the relation
// diagram's layout.
import assert from 'node:assert/strict';
import test from 'node:test';
import {csvSeparator, parseCSV, parseJSONRows, plan} from './rows.js';
import {layout} from './erlayout.js';

test('CSV records', () => {
  const cases = [
    {name: 'quotes, doubled quotes and line breaks in fields', text: 'a,b\n"x, y","say ""hi""\nthere"\n',
     want: [['a', 'b'], ['x, y', 'say "hi"\nthere']]},
    {name: 'CRLF, a byte-order mark, blank lines and no final line break', text: '\ufeffa;b\r\n\r\n1;2\r\n3;',
     want: [['a', 'b'], ['1', '2'], ['3', '']]},
    {name: 'tabs', text: 'a\tb\n1\t2', want: [['a', 'b'], ['1', '2']]},
    {name: 'a separator inside quotes does not count', text: '"a;b;c",d\n1,2', want: [['a;b;c', 'd'], ['1', '2']]},
    {name: 'SQL in a value stays text', text: "v\n\"'); DROP TABLE t; --\"\n", want: [['v'], ["'); DROP TABLE t; --"]]},
  ];
  for (const c of cases) assert.deepEqual(parseCSV(c.text), c.want, c.name);
  assert.equal(csvSeparator('a;b,c;d\n1,2,3,4,5'), ';');
  assert.throws(() => parseCSV('a\n"open'), /unclosed quote/);
});

test('JSON records', () => {
  assert.deepEqual(parseJSONRows('[{"a":1},{"b":null}]'), [{a: 1}, {b: null}]);
  assert.throws(() => parseJSONRows('[{"a":1},'), SyntaxError);
  for (const text of ['{"a":1}', '[[1,2]]', '[{"a":1}, 3]', '[null]']) assert.throws(() => parseJSONRows(text), TypeError, text);
});

test('import plans', () => {
  const columns = ['id', 'Name', 'price'];
  const cases = [
    {name: 'a header matched by name, in any letter case; unknown columns dropped',
     kind: 'csv', records: [['NAME', 'nosuch', 'id'], ['apple', 'x', '1']], opts: {},
     matched: ['Name', 'id'], rows: [{vals: {Name: 'apple', id: '1'}, nulls: {}}]},
    {name: 'without a header the fields fill the columns in table order; extra fields dropped',
     kind: 'csv', records: [['1', 'pear', '2.5', 'extra']], opts: {header: false},
     matched: ['id', 'Name', 'price'], rows: [{vals: {id: '1', Name: 'pear', price: '2.5'}, nulls: {}}]},
    {name: 'empty fields become NULL when asked; short records leave columns out',
     kind: 'csv', records: [['id', 'name', 'price'], ['', 'fig'], ['3', '', '']], opts: {emptyNull: true},
     matched: ['id', 'Name', 'price'],
     rows: [{vals: {id: '', Name: 'fig'}, nulls: {id: true}}, {vals: {id: '3', Name: '', price: ''}, nulls: {Name: true, price: true}}]},
    {name: 'a header that names a column twice fills it once, by the exact name',
     kind: 'csv', records: [['ID', 'id', 'id'], ['1', '2', '3']], opts: {}, matched: ['id'], rows: [{vals: {id: '2'}, nulls: {}}]},
    {name: 'JSON: keys are column names, null is NULL, objects are JSON text, other values text',
     kind: 'json', records: [{id: 7, name: null, price: {p: 1}}, {name: true, other: 1}], opts: {},
     matched: ['id', 'Name', 'price'],
     rows: [{vals: {id: '7', Name: '', price: '{"p":1}'}, nulls: {Name: true}}, {vals: {Name: 'true'}, nulls: {}}]},
  ];
  for (const c of cases) {
    const p = plan(c.kind, c.records, columns, c.opts);
    assert.deepEqual(p.matched, c.matched, c.name);
    assert.deepEqual(p.rows, c.rows, c.name);
  }
});

test('diagram layout', () => {
  const tables = ['items', 'orders', 'customers', 'notes'];
  const columns = {items: ['id', 'name'], orders: ['id', 'customer_id', 'item_id', 'parent_id'], customers: ['id'], notes: []};
  const relations = [
    {table: 'orders', column: 'customer_id', refTable: 'customers', refColumn: 'id'},
    {table: 'orders', column: 'item_id', refTable: 'items', refColumn: 'id'},
    {table: 'orders', column: 'parent_id', refTable: 'orders', refColumn: 'id'},
  ];
  const d = layout(tables, columns, relations);
  const box = Object.fromEntries(d.boxes.map((b) => [b.name, b]));
  // Referenced tables stand left of the table that refers to them, and boxes do not overlap.
  assert.ok(box.orders.x > box.items.x + box.items.w);
  assert.equal(box.items.x, box.customers.x);
  for (const a of d.boxes) {
    for (const b of d.boxes) {
      if (a === b) continue;
      const apart = a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y;
      assert.ok(apart, `${a.name} and ${b.name} overlap`);
    }
  }
  assert.deepEqual(box.orders.rows.map((r) => r.key), [false, true, true, true]);
  assert.equal(d.edges.length, 3);
  // A curve starts at its column's row and ends at the referenced column's row.
  const start = (e) => e.d.match(/^M([\d.]+),([\d.]+)/).slice(1).map(Number);
  const end = (e) => e.d.match(/ ([\d.]+),([\d.]+)$/).slice(1).map(Number);
  const toItems = d.edges.find((e) => e.to === 'items');
  assert.deepEqual(start(toItems), [box.orders.x, box.orders.y + 24 + 2 * 18 + 9]);
  assert.deepEqual(end(toItems), [box.items.x + box.items.w, box.items.y + 24 + 9]);
  const self = d.edges.find((e) => e.to === 'orders');
  assert.equal(start(self)[0], box.orders.x + box.orders.w);
  // A cycle still lays out, and a table's many columns end in one "…" row.
  const many = Array.from({length: 40}, (_, i) => 'c' + i);
  const cyc = layout(['a', 'b'], {a: many, b: ['id']}, [
    {table: 'a', column: 'c35', refTable: 'b', refColumn: 'id'},
    {table: 'b', column: 'id', refTable: 'a', refColumn: 'c0'}]);
  const a = cyc.boxes.find((b) => b.name === 'a');
  assert.equal(a.rows.length, 30);
  assert.equal(a.rows[29].text, '… +11');
  assert.equal(start(cyc.edges[0])[1], a.y + 24 + 29 * 18 + 9);
});
