// The island's requests to the wizard's JSON endpoint and to the account detail fragment, and
// the texts it shows. Reads are GETs with the connection and the step in the query; changes
// are form-encoded POSTs carrying the connection, the action and its fields, with the page's
// CSRF token in "X-CSRF-Token". A failed request rejects with the reply's "error" member, or
// its status; a reply that went to the sign-in page sends the page there.

// The text of key from the boot's catalogue with its {name} placeholders filled; a key the
// catalogue lacks shows as itself.
export function text(boot, key, vars) {
  let s = boot.t && Object.hasOwn(boot.t, key) ? boot.t[key] : key;
  for (const [k, v] of Object.entries(vars || {})) s = s.split('{' + k + '}').join(String(v));
  return s;
}

// An account's size: megabytes, gigabytes with one decimal from 1024 MB on, a dash for none.
export function sizeLabel(mb) {
  if (!mb || mb <= 0) return '—';
  if (mb >= 1024) return (mb / 1024).toFixed(1) + ' GB';
  return mb + ' MB';
}

function toLogin(res) {
  const u = new URL(res.url, window.location.href);
  if (!res.redirected || u.pathname !== '/login') return false;
  window.location.assign('/login?next=' + encodeURIComponent(window.location.pathname + window.location.search));
  return true;
}

async function failure(res) {
  let message = '';
  try {
    const body = await res.json();
    if (body && typeof body.error === 'string') message = body.error;
  } catch {
    // not JSON: the status says it
  }
  return new Error(message || `${res.status} ${res.statusText}`.trim());
}

async function model(res) {
  if (!res.ok) throw await failure(res);
  if (toLogin(res)) throw new Error(`${res.status} ${res.statusText}`.trim());
  const body = await res.json();
  if (!body || typeof body !== 'object') throw new Error(`${res.status} ${res.statusText}`.trim());
  return body;
}

export function makeAPI(boot) {
  const api = boot.api || '/app/migrate/api';

  function url(params) {
    const u = new URL(api, window.location.href);
    for (const [k, v] of Object.entries(params)) u.searchParams.set(k, v);
    return u.pathname + u.search;
  }

  return {
    // The model of step.
    load(step) {
      return fetch(url({conn: boot.connId, step}), {
        credentials: 'same-origin',
        headers: {Accept: 'application/json'},
      }).then(model);
    },
    // Applies action with fields (name, value pairs) and gives the model of step.
    post(step, action, fields) {
      const body = new URLSearchParams();
      body.append('conn', boot.connId);
      body.append('action', action);
      for (const [k, v] of fields) body.append(k, v);
      return fetch(url({step}), {
        method: 'POST',
        credentials: 'same-origin',
        headers: {
          Accept: 'application/json',
          'Content-Type': 'application/x-www-form-urlencoded;charset=UTF-8',
          'X-CSRF-Token': boot.csrf || '',
        },
        body: body.toString(),
      }).then(model);
    },
    // The detail fragment of account's stack, as HTML.
    async detail(account, stack) {
      const u = new URL('/app/migrate/detail', window.location.href);
      u.searchParams.set('conn', boot.connId);
      u.searchParams.set('account', account);
      u.searchParams.set('stack', stack);
      const res = await fetch(u.pathname + u.search, {
        credentials: 'same-origin',
        headers: {Accept: 'text/html', 'X-Requested-With': 'fetch'},
      });
      if (!res.ok) throw await failure(res);
      if (toLogin(res)) throw new Error(`${res.status} ${res.statusText}`.trim());
      return res.text();
    },
  };
}
