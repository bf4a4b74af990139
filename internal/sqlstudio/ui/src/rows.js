// Rows of a CSV or JSON file for a table import: the file's records, which of the table's
// columns they fill, and each record as the "vals" and "nulls" of one row insert. Nothing here
// builds SQL: the back end binds every value as a parameter and names only the table's own
// columns.

// The field separator of a CSV text: of comma, semicolon and tab, the one seen most often
// outside quotes on the first line (comma when none is).
export function csvSeparator(text) {
  const counts = {',': 0, ';': 0, '\t': 0};
  let quoted = false;
  for (const ch of text) {
    if (ch === '"') quoted = !quoted;
    else if (!quoted && (ch === '\n' || ch === '\r')) break;
    else if (!quoted && ch in counts) counts[ch] += 1;
  }
  let best = ',';
  for (const sep of [';', '\t']) if (counts[sep] > counts[best]) best = sep;
  return best;
}

// The records of a CSV text (RFC 4180: fields in double quotes may hold the separator, line
// breaks and doubled quotes; lines end in LF or CRLF). A byte-order mark and blank lines are
// skipped. An unclosed quote throws.
export function parseCSV(text, sep = csvSeparator(text)) {
  if (text.startsWith('\ufeff')) text = text.slice(1);
  const records = [];
  let record = [], field = '', quoted = false, fieldStart = true, i = 0;
  const endRecord = () => {
    record.push(field);
    if (record.length > 1 || record[0] !== '') records.push(record);
    record = [];
    field = '';
    fieldStart = true;
  };
  while (i < text.length) {
    const ch = text[i];
    if (quoted) {
      if (ch === '"' && text[i + 1] === '"') {
        field += '"';
        i += 2;
        continue;
      }
      if (ch === '"') quoted = false;
      else field += ch;
      i += 1;
      continue;
    }
    if (ch === '"' && fieldStart) {
      quoted = true;
      fieldStart = false;
    } else if (ch === sep) {
      record.push(field);
      field = '';
      fieldStart = true;
    } else if (ch === '\r' && text[i + 1] === '\n') {
      endRecord();
      i += 1;
    } else if (ch === '\n' || ch === '\r') {
      endRecord();
    } else {
      field += ch;
      fieldStart = false;
    }
    i += 1;
  }
  if (quoted) throw new Error('unclosed quote');
  if (field !== '' || record.length) endRecord();
  return records;
}

// The records of a JSON text that holds an array of objects, each a map from key to value
// (null for SQL NULL). Throws SyntaxError for text that is no JSON and TypeError for any other
// shape.
export function parseJSONRows(text) {
  const data = JSON.parse(text);
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  if (!Array.isArray(data) || !data.every(isObject)) throw new TypeError('not an array of objects');
  return data;
}

// A JSON value as the text of a cell: strings as they are, objects and arrays as JSON.
function cellText(v) {
  if (typeof v === 'string') return v;
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

// Which table column each source name fills: the column of the same name, or failing that the
// one that differs only in letter case and surrounding blanks. Names that match none fill
// nothing; a column is filled at most once, by its exact name when one is there.
export function matchColumns(names, columns) {
  const exact = new Set(columns);
  const folded = new Map(columns.map((c) => [c.trim().toLowerCase(), c]));
  const named = new Set(names.filter((n) => exact.has(n)));
  const taken = new Set();
  return names.map((n) => {
    let col = exact.has(n) ? n : folded.get(String(n).trim().toLowerCase());
    if (col !== n && named.has(col)) col = undefined;
    if (col === undefined || taken.has(col)) return null;
    taken.add(col);
    return col;
  });
}

// The import plan of a parsed file: the columns filled, the source of each and the rows as
// row inserts. kind is 'csv' (records: lists of fields; header: whether the first names the
// columns, else fields go to the table's columns in order) or 'json' (records: objects keyed
// by column name). With emptyNull, an empty field is NULL; a JSON null always is.
export function plan(kind, records, columns, {header = true, emptyNull = false} = {}) {
  let targets, body;
  if (kind === 'json') {
    const keys = [...new Set(records.flatMap((r) => Object.keys(r)))];
    const cols = matchColumns(keys, columns);
    targets = keys.map((k, i) => ({source: k, column: cols[i]}));
    body = records.map((r) => targets.filter((x) => x.column && x.source in r).map((x) => [x.column, r[x.source]]));
  } else {
    const first = records[0] || [];
    const cols = header ? matchColumns(first, columns) : first.map((_, i) => columns[i] ?? null);
    targets = first.map((n, i) => ({source: header ? n : String(i + 1), column: cols[i] ?? null}));
    body = (header ? records.slice(1) : records).map((r) => targets.map((x, i) => [x.column, r[i]]).filter(([c, v]) => c && v !== undefined));
  }
  const rows = body.map((cells) => {
    const vals = {}, nulls = {};
    for (const [col, v] of cells) {
      const isNull = v === null || (emptyNull && v === '');
      vals[col] = isNull ? '' : cellText(v);
      if (isNull) nulls[col] = true;
    }
    return {vals, nulls};
  });
  return {matched: targets.filter((x) => x.column).map((x) => x.column), targets, rows};
}
