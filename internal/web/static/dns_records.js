// The Domains pages in the browser: the record editor of a zone ([data-record-editor]). Loaded
// on demand (data-needs="dnsrecords") and wired again after every page arrival; no inline script
// (the panel's CSP runs none).
(function () {
  'use strict';

  const T = (key, fallback) => (window.T ? window.T(key) : '') || fallback;

  // --- record values ---------------------------------------------------------------------------

  const ALL_TYPES = ['A', 'AAAA', 'CNAME', 'MX', 'TXT', 'NS', 'SRV', 'CAA', 'PTR', 'SSHFP',
                     'TLSA', 'NAPTR', 'DNAME', 'ALIAS'];
  const num = (lo, hi) => (v) => /^\d+$/.test(v) && Number(v) >= lo && (hi === undefined || Number(v) <= hi);
  const ipv4 = (v) => /^\d{1,3}(\.\d{1,3}){3}$/.test(v) && v.split('.').every((p) => Number(p) <= 255);
  const ipv6 = (v) => v.includes(':') && /^[0-9a-fA-F:.]+$/.test(v);
  const host = (v) => {
    const h = v.endsWith('.') ? v.slice(0, -1) : v;
    return h.length > 0 && h.indexOf('.') !== 0 && h.includes('.') && /^[A-Za-z0-9._-]+$/.test(h);
  };
  const nonEmpty = (v) => v.length > 0;
  const hex = (v) => /^[0-9a-fA-F]+$/.test(v);
  const noSpace = (v) => v.replace(/\s+/g, '');

  // Per type: its value fields (label, test, an optional clean-up) and how a content splits.
  // "rest" takes every remaining token of the content.
  // Each field's "why" names the text that says what it takes, shown beside it when it is wrong.
  const HOST = {fields: [{l: 'Host', test: host, why: 'host'}]};
  const SPECS = {
    A: {fields: [{l: 'IPv4', test: ipv4, why: 'ipv4'}]},
    AAAA: {fields: [{l: 'IPv6', test: ipv6, why: 'ipv6'}]},
    CNAME: HOST, NS: HOST, PTR: HOST, DNAME: HOST, ALIAS: HOST,
    TXT: {fields: [{l: 'Text', test: nonEmpty, why: 'empty'}], whole: true},
    NAPTR: {fields: [{l: 'NAPTR', test: (v) => v.split(/\s+/).filter(Boolean).length >= 6, why: 'naptr'}], whole: true},
    MX: {fields: [{l: 'Priority', test: num(0, 65535), why: 'num', lo: 0, hi: 65535}, {l: 'Host', test: host, why: 'host'}]},
    SRV: {fields: [{l: 'Priority', test: num(0, 65535), why: 'num', lo: 0, hi: 65535},
                   {l: 'Weight', test: num(0, 65535), why: 'num', lo: 0, hi: 65535},
                   {l: 'Port', test: num(0, 65535), why: 'num', lo: 0, hi: 65535},
                   {l: 'Target', test: host, why: 'host'}]},
    CAA: {fields: [{l: 'Flags', test: num(0, 255), why: 'num', lo: 0, hi: 255},
                   {l: 'Tag', test: (v) => ['issue', 'issuewild', 'iodef'].includes(v), why: 'caatag'},
                   {l: 'Value', test: nonEmpty, why: 'empty'}], caa: true},
    SSHFP: {fields: [{l: 'Algorithm', test: num(1, 4), why: 'num', lo: 1, hi: 4},
                     {l: 'Type', test: num(1, 2), why: 'num', lo: 1, hi: 2},
                     {l: 'Fingerprint', test: hex, clean: noSpace, why: 'hex'}]},
    TLSA: {fields: [{l: 'Usage', test: num(0, 3), why: 'num', lo: 0, hi: 3},
                    {l: 'Selector', test: num(0, 1), why: 'num', lo: 0, hi: 1},
                    {l: 'Matching', test: num(0, 2), why: 'num', lo: 0, hi: 2},
                    {l: 'Data', test: hex, clean: noSpace, why: 'hex'}]},
  };
  const specOf = (type) => SPECS[type] || {fields: [{l: 'Value', test: nonEmpty, why: 'empty'}], whole: true};

  // What a wrong field takes, in the page's words.
  function whyText(f) {
    const texts = {
      ipv4: () => T('dom.js.why_ipv4', 'Enter an IPv4 address, such as 192.0.2.10.'),
      ipv6: () => T('dom.js.why_ipv6', 'Enter an IPv6 address, such as 2001:db8::10.'),
      host: () => T('dom.js.why_host', 'Enter a host name with a dot, such as mail.example.com.'),
      num: () => T('dom.js.why_num', 'Enter a whole number from {lo} to {hi}.')
          .replace('{lo}', String(f.lo)).replace('{hi}', String(f.hi)),
      hex: () => T('dom.js.why_hex', 'Enter hexadecimal digits (0–9, a–f) only.'),
      caatag: () => T('dom.js.why_caatag', 'Use issue, issuewild or iodef.'),
      naptr: () => T('dom.js.why_naptr', 'Enter all six parts: order, preference, flags, service, regexp and replacement.'),
      empty: () => T('dom.js.why_empty', 'Enter a value.'),
    };
    return (texts[f.why] || texts.empty)();
  }

  function split(type, content) {
    const spec = specOf(type);
    const text = (content || '').trim();
    if (spec.whole || spec.fields.length === 1) return [text];
    const n = spec.fields.length;
    const tokens = text.split(/\s+/).filter(Boolean);
    const out = tokens.slice(0, n - 1);
    let rest = tokens.slice(n - 1).join(' ');
    if (spec.caa) rest = rest.replace(/^"|"$/g, '');
    out.push(rest);
    while (out.length < n) out.push('');
    return out;
  }

  function join(type, values) {
    const spec = specOf(type);
    const vals = values.map((v, i) => {
      const t = (v || '').trim();
      const f = spec.fields[i];
      return f && f.clean ? f.clean(t) : t;
    });
    if (spec.whole) return (values[0] || '');
    if (spec.caa) return vals[0] + ' ' + vals[1] + ' "' + vals[2].replace(/"/g, '') + '"';
    return vals.join(' ');
  }

  // The index of the first field of values that is wrong for type, or -1.
  function firstWrong(type, values) {
    const spec = specOf(type);
    return spec.fields.findIndex((f, i) => {
      const t = (values[i] || '').trim();
      return !f.test(f.clean ? f.clean(t) : t);
    });
  }

  function valid(type, values) {
    return firstWrong(type, values) < 0;
  }

  // --- the editor ------------------------------------------------------------------------------

  function el(tag, attrs, kids) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'text') e.textContent = v;
      else e.setAttribute(k, v);
    }
    for (const k of kids || []) e.appendChild(k);
    return e;
  }

  function wireEditor(form) {
    if (form.dataset.wired) return;
    form.dataset.wired = '1';
    const body = form.querySelector('[data-rec="rows"]');
    const errors = form.querySelector('[data-rec="errors"]');
    const hidden = form.querySelector('input[name="records"]');
    const minTTL = Number(form.getAttribute('data-min-ttl')) || 300;
    let types = (form.getAttribute('data-types') || '').split(/\s+/).filter(Boolean);
    if (!types.length) types = ALL_TYPES;
    // The rows are the page the server shows; its search and pages are links and forms of
    // their own, and a save changes only these rows.
    const part = (n) => form.querySelector('[data-rec="' + n + '"]');
    const rowsOf = (p) => {
      try {
        return JSON.parse((part(p) || {}).textContent || 'null') || [];
      } catch (e) {
        return [];
      }
    };
    const records = rowsOf('data');
    // What the page showed, which the save replaces: apart from the rows after a refused save.
    const shown = JSON.stringify(part('shown') ? rowsOf('shown') : records);

    let whyCount = 0;
    function addRow(rec) {
      const tr = el('tr', {'data-rec-row': ''});
      const name = el('input', {class: 'input mono sm', 'aria-label': T('dom.js.name', 'Name'), placeholder: '@'});
      name.value = rec.name || '';
      const type = el('select', {class: 'input sm', 'aria-label': T('dom.js.type', 'Type')});
      const known = types.includes(rec.type) ? types : types.concat(rec.type ? [rec.type] : []);
      for (const t of known) type.appendChild(el('option', {value: t, text: t}));
      type.value = rec.type || 'A';
      const ttl = el('input', {class: 'input sm', type: 'number', min: '0', 'aria-label': 'TTL'});
      ttl.value = rec.ttl || minTTL;
      const valueCell = el('td', {class: 'rec-values'});
      const remove = el('button', {type: 'button', class: 'btn sm danger', text: T('dom.js.remove', 'Remove')});
      tr.append(el('td', {}, [name]), el('td', {}, [type]), el('td', {}, [ttl]), valueCell,
                el('td', {class: 'row-actions'}, [remove]));
      const paint = (values) => {
        valueCell.textContent = '';
        specOf(type.value).fields.forEach((f, i) => {
          const input = el('input', {class: 'input mono sm', 'aria-label': f.l, placeholder: f.l,
                                     'data-rec-field': String(i)});
          input.value = values[i] || '';
          valueCell.appendChild(input);
        });
      };
      const values = () => Array.from(valueCell.querySelectorAll('[data-rec-field]')).map((i) => i.value);
      let current = type.value;
      type.addEventListener('change', () => {
        const content = join(current, values());
        current = type.value;
        paint(split(current, content));
      });
      remove.addEventListener('click', () => tr.remove());
      paint(split(type.value, rec.content));
      tr.record = () => ({name: name.value.trim(), type: type.value, ttl: Number(ttl.value) || 0,
                          content: join(type.value, values())});
      // Marks what is wrong in the row and says why beside it; true when nothing is.
      tr.check = () => {
        const r = tr.record();
        const inputs = Array.from(valueCell.querySelectorAll('[data-rec-field]'));
        for (const i of inputs.concat([name])) i.removeAttribute('aria-invalid');
        const old = tr.querySelector('[data-rec-why]');
        if (old) old.remove();
        let wrong = null, why = '';
        if ((r.type === 'NS' || r.type === 'CNAME') && (r.name === '' || r.name === '@')) {
          wrong = name;
          why = T('dom.js.why_apex', 'An NS or CNAME record needs a name other than @.');
        } else {
          const at = firstWrong(r.type, values());
          if (at >= 0) {
            wrong = inputs[at];
            why = specOf(r.type).fields[at].l + ': ' + whyText(specOf(r.type).fields[at]);
          }
        }
        if (!wrong) return true;
        const id = 'rec-why-' + (++whyCount);
        wrong.setAttribute('aria-invalid', 'true');
        wrong.setAttribute('aria-describedby', id);
        valueCell.appendChild(el('span', {class: 'field-error rec-why', id, 'data-rec-why': '', text: why}));
        tr.wrong = wrong;
        return false;
      };
      body.appendChild(tr);
      return tr;
    }

    for (const r of records) addRow(r);
    form.querySelector('[data-rec="add"]').addEventListener('click', () => {
      addRow({type: 'A', ttl: minTTL}).querySelector('input').focus();
    });
    form.addEventListener('submit', (e) => {
      const rows = Array.from(body.querySelectorAll('[data-rec-row]'));
      let bad = 0, first = null;
      for (const tr of rows) {
        const ok = tr.check();
        tr.classList.toggle('has-error', !ok);
        tr.setAttribute('aria-invalid', ok ? 'false' : 'true');
        if (!ok) bad++;
        if (!ok && !first) first = tr.wrong;
      }
      if (bad) {
        e.preventDefault();
        errors.hidden = false;
        errors.textContent = T('dom.js.fix', 'Rows to fix:') + ' ' + bad + ' — ' +
            T('dom.js.fix_h', 'each says what is wrong beside the field.');
        if (first) first.focus();
        return;
      }
      errors.hidden = true;
      hidden.value = JSON.stringify(rows.map((tr) => tr.record()));
      const shownField = form.querySelector('input[name="shown"]');
      if (shownField) shownField.value = shown;
    });
  }

  function init() {
    document.querySelectorAll('form[data-record-editor]').forEach(wireEditor);
  }

  window.panelRecordEditor = {init, split, join, valid, firstWrong};
  document.addEventListener('panel:libs-ready', init);
  init();
})();
