// The filter rules of the mailboxes page as a form: each [data-mf-rules] block holds the rules
// of one mailbox as JSON in its hidden field rules_json; this script shows them as one card per
// rule (its conditions, its action and the action's argument, "stop") from the block's
// <template>s, whose texts come from the catalogue, and writes the field back on every change,
// so the form posts the rules in the form the server reads. A field the server cannot read is
// left as it is until the owner edits the rules. Loaded on demand (data-needs="mailfilters");
// no inline script (the panel's CSP runs none).
(function () {
  'use strict';

  const MAX_RULES = 30;
  const MAX_CONDS = 10;

  function parse(text) {
    if (!text || !text.trim()) return [];
    try {
      const v = JSON.parse(text);
      return Array.isArray(v) ? v : null;
    } catch (e) {
      return null;
    }
  }

  function setSelect(sel, value, fallback) {
    sel.value = value;
    if (sel.value !== value) sel.value = fallback;
  }

  function wire(root) {
    if (root.dataset.wired) return;
    root.dataset.wired = '1';
    const json = root.querySelector('[data-mf-json]');
    const list = root.querySelector('[data-mf-list]');
    const none = root.querySelector('[data-mf-none]');
    const addRule = root.querySelector('[data-mf-add-rule]');
    const ruleTpl = root.querySelector('[data-mf-rule-tpl]');
    const condTpl = root.querySelector('[data-mf-cond-tpl]');
    const field = (el, name) => el.querySelector('[data-mf="' + name + '"]');

    function addCond(li, cond) {
      const row = condTpl.content.firstElementChild.cloneNode(true);
      setSelect(field(row, 'field'), cond.field || 'from', 'from');
      setSelect(field(row, 'op'), cond.op || 'contains', 'contains');
      field(row, 'value').value = cond.value || '';
      li.querySelector('[data-mf-conds]').append(row);
      return row;
    }

    // The argument is the folder or the address of the action; the other actions take none.
    function showArg(li) {
      const action = field(li, 'action').value;
      const wrap = li.querySelector('[data-mf-arg-wrap]');
      const label = li.querySelector('[data-mf-arg-label]');
      wrap.hidden = action !== 'fileinto' && action !== 'redirect';
      label.textContent = action === 'redirect' ? label.dataset.address : label.dataset.folder;
      const input = field(li, 'arg');
      input.type = action === 'redirect' ? 'email' : 'text';
      input.required = !wrap.hidden;
    }

    function addRuleCard(rule) {
      const li = ruleTpl.content.firstElementChild.cloneNode(true);
      setSelect(field(li, 'match'), rule.match === 'any' ? 'any' : 'all', 'all');
      setSelect(field(li, 'action'), rule.action || 'fileinto', 'fileinto');
      field(li, 'arg').value = rule.arg || '';
      field(li, 'stop').checked = !!rule.stop;
      const conds = Array.isArray(rule.conds) && rule.conds.length ? rule.conds : [{}];
      for (const c of conds) addCond(li, c);
      list.append(li);
      showArg(li);
      return li;
    }

    // Numbers the cards, so that the server's "Rule 2: ..." names the card shown as rule 2.
    function refresh() {
      const cards = Array.from(list.children);
      cards.forEach((li, i) => {
        const title = li.querySelector('[data-mf-title]');
        title.textContent = title.dataset.mfWord + ' ' + (i + 1);
        const n = li.querySelectorAll('[data-mf-conds] > *').length;
        li.querySelector('[data-mf-add-cond]').disabled = n >= MAX_CONDS;
        li.querySelectorAll('[data-mf-remove-cond]').forEach((b) => { b.disabled = n < 2; });
      });
      none.hidden = cards.length > 0;
      addRule.disabled = cards.length >= MAX_RULES;
    }

    function write() {
      const rules = Array.from(list.children).map((li) => {
        const action = field(li, 'action').value;
        const arg = action === 'fileinto' || action === 'redirect' ? field(li, 'arg').value.trim() : '';
        return {
          match: field(li, 'match').value,
          conds: Array.from(li.querySelectorAll('[data-mf-conds] > *')).map((row) => ({
            field: field(row, 'field').value,
            op: field(row, 'op').value,
            value: field(row, 'value').value,
          })),
          action,
          arg,
          stop: field(li, 'stop').checked,
        };
      });
      json.value = rules.length ? JSON.stringify(rules) : '';
    }

    const rules = parse(json.value);
    for (const r of rules || []) addRuleCard(r && typeof r === 'object' ? r : {});
    refresh();

    addRule.addEventListener('click', () => {
      const li = addRuleCard({});
      refresh();
      write();
      field(li, 'value').focus();
    });
    root.addEventListener('click', (e) => {
      const b = e.target instanceof Element ? e.target.closest('button') : null;
      if (!b || !root.contains(b)) return;
      const li = b.closest('.mf-rule');
      if (b.hasAttribute('data-mf-remove-rule')) {
        const next = li.nextElementSibling || li.previousElementSibling;
        li.remove();
        (next ? next.querySelector('[data-mf-remove-rule]') : addRule).focus();
      } else if (b.hasAttribute('data-mf-add-cond')) {
        field(addCond(li, {}), 'value').focus();
      } else if (b.hasAttribute('data-mf-remove-cond')) {
        b.closest('.mf-cond').remove();
        li.querySelector('[data-mf-add-cond]').focus();
      } else {
        return;
      }
      refresh();
      write();
    });
    root.addEventListener('change', (e) => {
      const li = e.target instanceof Element ? e.target.closest('.mf-rule') : null;
      if (li && e.target.matches('[data-mf="action"]')) showArg(li);
      write();
    });
    root.addEventListener('input', write);
  }

  function init() {
    document.querySelectorAll('[data-mf-rules]').forEach(wire);
  }

  window.panelMailFilters = {init};
  document.addEventListener('panel:libs-ready', init);
  init();
})();
