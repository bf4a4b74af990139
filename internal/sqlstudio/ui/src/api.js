// Requests to the studio's JSON API: reads as GET, writes as POST with a JSON body and the
// session's CSRF token; the scope parameter (the administrator's account, the PostgreSQL
// account user's role) is appended to every URL. A reply that is no JSON, a 401 or 403, or a
// redirect to the login page means the session is gone: the page goes to the login once.
// Uploads go through XMLHttpRequest, the one request that reports the progress of its body.

export function text(boot, key, vars) {
  // A text may be empty on purpose (the end of a sentence in some languages only).
  let s = boot.t && Object.hasOwn(boot.t, key) ? boot.t[key] : key;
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

// An id for an element of this page, unique among the ids it hands out.
let ids = 0;
export function uid(prefix) {
  ids += 1;
  return prefix + ids;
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

  // The reply's JSON, once its status, final URL and type show the session is still there.
  function checked(status, finalURL, redirected, type, body) {
    const path = new URL(finalURL, window.location.href).pathname;
    const toLogin = redirected && path === '/login';
    if (status === 401 || status === 403 || toLogin || !(type || '').includes('application/json')) expire();
    const data = JSON.parse(body);
    if (data && data.error !== undefined) throw new Error(data.error);
    return data;
  }

  async function send(op, init, params) {
    const res = await fetch(url(op, params), {credentials: 'same-origin', ...init});
    return checked(res.status, res.url, res.redirected, res.headers.get('Content-Type'), await res.text());
  }

  // POSTs form as a multipart body; onprogress(sent, total) follows the upload. The signal
  // aborts the request (the promise then rejects with an AbortError).
  function upload(op, form, onprogress, signal) {
    const target = url(op);
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open('POST', target);
      xhr.setRequestHeader('X-CSRF-Token', csrf());
      xhr.upload.onprogress = (e) => onprogress && onprogress(e.loaded, e.lengthComputable ? e.total : 0);
      xhr.onload = () => {
        try {
          // A redirect is followed by the browser; its end shows in responseURL.
          const redirected = !!xhr.responseURL && new URL(xhr.responseURL).pathname !== new URL(target, window.location.href).pathname;
          resolve(checked(xhr.status, xhr.responseURL || target, redirected, xhr.getResponseHeader('Content-Type'), xhr.responseText));
        } catch (e) {
          reject(e);
        }
      };
      xhr.onerror = () => reject(new Error(xhr.statusText || 'network error'));
      xhr.onabort = () => reject(new DOMException('aborted', 'AbortError'));
      if (signal) signal.addEventListener('abort', () => xhr.abort(), {once: true});
      xhr.send(form);
    });
  }

  return {
    url,
    upload,
    get: (op, params) => send(op, {method: 'GET'}, params),
    post: (op, body) =>
      send(op, {
        method: 'POST',
        headers: {'Content-Type': 'application/json', 'X-CSRF-Token': csrf()},
        body: JSON.stringify(body),
      }),
  };
}
