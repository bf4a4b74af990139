// Requests to the studio's JSON API: reads as GET, writes as POST with a JSON body and the
// session's CSRF token; the scope parameter (the administrator's account, the PostgreSQL
// account user's role) is appended to every URL. A reply that is no JSON, a 401 or 403, or a
// redirect to the login page means the session is gone: the page goes to the login once.

export function text(boot, key, vars) {
  let s = (boot.t && boot.t[key]) || key;
  for (const [k, v] of Object.entries(vars || {})) s = s.split('{' + k + '}').join(String(v));
  return s;
}

function csrf() {
  const block = document.getElementById('panel-boot');
  try {
    return JSON.parse(block.textContent).csrf || '';
  } catch {
    return '';
  }
}

export function withParam(url, key, value) {
  if (!value) return url;
  return url + (url.includes('?') ? '&' : '?') + encodeURIComponent(key) + '=' + encodeURIComponent(value);
}

export class SessionExpired extends Error {}

export function makeAPI(boot, scope, onExpired) {
  const base = boot.apiBase || '/app/sql';
  let expired = false;

  function url(op, params) {
    let u = base + '/' + op;
    for (const [k, v] of Object.entries(params || {})) {
      if (v !== undefined && v !== null && v !== '') u = withParam(u, k, v);
    }
    const [key, value] = scope();
    return withParam(u, key, value);
  }

  function expire() {
    if (!expired) {
      expired = true;
      onExpired();
      window.location.assign('/login?next=' + encodeURIComponent(window.location.pathname + window.location.search));
    }
    throw new SessionExpired(text(boot, 'session_expired'));
  }

  async function send(op, init, params) {
    const res = await fetch(url(op, params), {credentials: 'same-origin', ...init});
    const path = new URL(res.url, window.location.href).pathname;
    const toLogin = res.redirected && path === '/login';
    const type = res.headers.get('Content-Type') || '';
    if (res.status === 401 || res.status === 403 || toLogin || !type.includes('application/json')) expire();
    const data = await res.json();
    if (data && data.error !== undefined) throw new Error(data.error);
    return data;
  }

  return {
    url,
    get: (op, params) => send(op, {method: 'GET'}, params),
    post: (op, body) =>
      send(op, {
        method: 'POST',
        headers: {'Content-Type': 'application/json', 'X-CSRF-Token': csrf()},
        body: JSON.stringify(body),
      }),
  };
}
