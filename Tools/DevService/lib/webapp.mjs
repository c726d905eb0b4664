import { randomBytes, timingSafeEqual } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { HttpError, escapeHtml, parseCookies, parseForm, readBody, refuseUpgrade, sendJson } from './http.mjs';
import { publicDevice } from './store.mjs';

// The web application: sign-in, the approval page for device codes ("/device?user_code=…"),
// the account's list of computers and the viewer page with its WebSocket.

const webDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'web');
const staticFiles = {
  '/static/app.css': 'text/css; charset=utf-8',
  '/static/viewer.js': 'text/javascript; charset=utf-8',
  '/static/viewer-protocol.js': 'text/javascript; charset=utf-8',
  '/static/viewer-files.js': 'text/javascript; charset=utf-8',
  '/static/viewer-display.js': 'text/javascript; charset=utf-8',
  '/static/viewer-quality.js': 'text/javascript; charset=utf-8',
};
const cookieName = 'vorlan_session';
const securityHeaders = {
  'Content-Security-Policy':
    "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; connect-src 'self'; " +
    "style-src 'self'; script-src 'self'; frame-ancestors 'none'; form-action 'self'",
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'Cache-Control': 'no-store',
};

function sameText(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && timingSafeEqual(x, y);
}

// Only paths of this site, never another origin ("//host" or "/\host").
function safeNext(next) {
  return typeof next === 'string' && /^\/(?![/\\])[\x21-\x7e]*$/.test(next) ? next : '/';
}

export class WebApp {
  constructor({ store, hub, events, log }) {
    this.store = store;
    this.hub = hub;
    this.events = events;
    this.log = log;
    this.sessions = new Map(); // cookie value → {email, csrf}
  }

  signedIn(req) {
    const sid = parseCookies(req.headers.cookie)[cookieName];
    const s = sid ? this.sessions.get(sid) : null;
    if (!s) return null;
    const account = this.store.accounts.get(s.email);
    return account ? { account, session: s, sid } : null;
  }

  startSession(res, account) {
    const sid = randomBytes(24).toString('base64url');
    this.sessions.set(sid, { email: account.email, csrf: randomBytes(18).toString('base64url') });
    res.setHeader('Set-Cookie', `${cookieName}=${sid}; Path=/; Secure; HttpOnly; SameSite=Lax`);
  }

  page(res, status, title, body, who = null) {
    const header = who
      ? `<form class="who" method="post" action="/signout"><input type="hidden" name="csrf" value="${escapeHtml(who.session.csrf)}">` +
        `<span>${escapeHtml(who.account.email)}</span> <button type="submit" class="link">Sign out</button></form>`
      : '';
    const html = `<!doctype html><html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHtml(title)} – Vorlan</title><link rel="stylesheet" href="/static/app.css"></head>
<body><header class="top"><a class="brand" href="/">Vorlan</a>${header}</header>
<main class="card">${body}</main></body></html>`;
    res.writeHead(status, { 'Content-Type': 'text/html; charset=utf-8', ...securityHeaders });
    res.end(html);
  }

  redirect(res, location) {
    res.writeHead(303, { Location: location, 'Cache-Control': 'no-store' });
    res.end();
  }

  requireSignIn(req, res, url) {
    const who = this.signedIn(req);
    if (!who) this.redirect(res, `/signin?next=${encodeURIComponent(url.pathname + url.search)}`);
    return who;
  }

  async form(req, who) {
    const form = parseForm(await readBody(req, 16 * 1024));
    if (who && !sameText(form.csrf ?? '', who.session.csrf)) throw new HttpError(403, null);
    return form;
  }

  async handle(req, res, url) {
    try {
      await this.route(req, res, url);
    } catch (err) {
      if (!(err instanceof HttpError)) this.log(`app ${req.method} ${url.pathname} failed: ${err.message}`);
      const status = err instanceof HttpError ? err.status : 500;
      const text = status === 403 ? 'This form has expired. Go back, reload the page and try again.'
        : status === 404 ? 'There is nothing here.' : 'Something went wrong. Try again.';
      if (!res.headersSent) this.page(res, status, 'Error', `<h1>Sorry</h1><p>${escapeHtml(text)}</p>`);
    }
  }

  async route(req, res, url) {
    const p = url.pathname;
    const m = req.method;
    if (m === 'GET' && staticFiles[p]) return this.serveStatic(res, p);
    if (p === '/signin') return m === 'POST' ? this.postSignIn(req, res, url) : this.getSignIn(res, url);
    if (p === '/signup') return m === 'POST' ? this.postSignUp(req, res, url) : this.getSignUp(res, url);
    if (p === '/signout' && m === 'POST') {
      const who = this.signedIn(req);
      if (who) {
        await this.form(req, who);
        this.sessions.delete(who.sid);
      }
      res.setHeader('Set-Cookie', `${cookieName}=; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=0`);
      return this.redirect(res, '/signin');
    }
    if (p === '/device') return m === 'POST' ? this.postDevice(req, res, url) : this.getDevice(req, res, url);
    if (p === '/' && m === 'GET') return this.home(req, res, url);
    if (p === '/viewer' && m === 'GET') {
      if (!this.requireSignIn(req, res, url)) return;
      return this.serveStatic(res, '/viewer.html');
    }
    if (p === '/api/devices' && m === 'GET') {
      const who = this.signedIn(req);
      if (!who) return sendJson(res, 401, { error: 'unauthorized' });
      return sendJson(res, 200, {
        email: who.account.email,
        devices: this.store.devicesOf(who.account.email).map((d) => ({ ...publicDevice(d), online: this.hub.isOnline(d.id) })),
      });
    }
    const rm = /^\/devices\/([^/]+)\/remove$/.exec(p);
    if (rm && m === 'POST') {
      const who = this.requireSignIn(req, res, url);
      if (!who) return;
      await this.form(req, who);
      const device = this.store.devices.get(decodeURIComponent(rm[1]));
      if (!device || device.accountEmail !== who.account.email) throw new HttpError(404);
      this.hub.revokeDevice(device.id);
      return this.redirect(res, '/');
    }
    throw new HttpError(404);
  }

  async serveStatic(res, p) {
    const type = staticFiles[p] ?? 'text/html; charset=utf-8';
    const body = await readFile(path.join(webDir, path.basename(p)));
    res.writeHead(200, { 'Content-Type': type, ...securityHeaders });
    res.end(body);
  }

  getSignIn(res, url, error = '', status = 200) {
    const next = safeNext(url.searchParams.get('next'));
    this.page(res, status, 'Sign in', `<h1>Sign in</h1>
${error ? `<p class="error" role="alert">${escapeHtml(error)}</p>` : ''}
<form method="post" action="/signin?next=${escapeHtml(encodeURIComponent(next))}">
<label>E-mail <input name="email" type="email" autocomplete="username" required></label>
<label>Password <input name="password" type="password" autocomplete="current-password" required></label>
<button type="submit" class="primary">Sign in</button></form>
<p><a href="/signup?next=${escapeHtml(encodeURIComponent(next))}">Create an account</a></p>`);
  }

  async postSignIn(req, res, url) {
    const form = await this.form(req, null);
    const account = this.store.checkPassword(form.email, form.password);
    if (!account) {
      this.events.push('web.signin', { ok: false });
      return this.getSignIn(res, url, 'That e-mail address and password don\u2019t match an account.', 401);
    }
    this.startSession(res, account);
    this.events.push('web.signin', { ok: true, email: account.email });
    return this.redirect(res, safeNext(url.searchParams.get('next')));
  }

  getSignUp(res, url, error = '', status = 200) {
    const next = safeNext(url.searchParams.get('next'));
    this.page(res, status, 'Create an account', `<h1>Create an account</h1>
${error ? `<p class="error" role="alert">${escapeHtml(error)}</p>` : ''}
<form method="post" action="/signup?next=${escapeHtml(encodeURIComponent(next))}">
<label>E-mail <input name="email" type="email" autocomplete="username" required></label>
<label>Password <input name="password" type="password" autocomplete="new-password" minlength="8" required></label>
<button type="submit" class="primary">Create account</button></form>`);
  }

  async postSignUp(req, res, url) {
    const form = await this.form(req, null);
    let account;
    try {
      account = this.store.addAccount(form.email, form.password, { newAccount: true });
    } catch (err) {
      const text = err.message === 'account exists' ? 'An account with that e-mail address exists. Sign in instead.'
        : err.message === 'password too short' ? 'Choose a password of at least 8 characters.'
          : 'Enter a valid e-mail address.';
      return this.getSignUp(res, url, text, 400);
    }
    this.startSession(res, account);
    return this.redirect(res, safeNext(url.searchParams.get('next')));
  }

  home(req, res, url) {
    const who = this.requireSignIn(req, res, url);
    if (!who) return;
    const rows = this.store.devicesOf(who.account.email).map((d) => {
      const online = this.hub.isOnline(d.id);
      const state = online ? (d.access?.paused ? 'Paused' : 'Online') : d.sleeping ? 'Asleep' : 'Offline';
      return `<li class="device"><span class="name">${escapeHtml(d.name)}</span>
<span class="state state-${state.toLowerCase()}">${state}</span>
<a class="button primary" href="/viewer?device=${encodeURIComponent(d.id)}">Connect</a>
<form method="post" action="/devices/${encodeURIComponent(d.id)}/remove"><input type="hidden" name="csrf" value="${escapeHtml(who.session.csrf)}">
<button type="submit" class="link">Remove</button></form></li>`;
    });
    this.page(res, 200, 'Your computers', `<h1>Your computers</h1>
${rows.length ? `<ul class="devices">${rows.join('')}</ul>` : '<p>No computers yet. Choose Add to my account on the computer, then approve it here.</p>'}
<p><a href="/device">Enter a code from a computer</a></p>`, who);
  }

  getDevice(req, res, url) {
    const who = this.requireSignIn(req, res, url);
    if (!who) return;
    const code = url.searchParams.get('user_code');
    if (code === null || code === '') {
      return this.page(res, 200, 'Add a computer', `<h1>Add a computer</h1>
<form method="get" action="/device"><label>Code shown on the computer <input name="user_code" autocomplete="off" required></label>
<button type="submit" class="primary">Continue</button></form>`, who);
    }
    const e = this.store.enrollmentByUserCode(code);
    if (!e || e.status === 'withdrawn') {
      return this.page(res, 404, 'Add a computer', '<h1>Code not found</h1><p>That code isn\u2019t valid. Check the code shown on the computer.</p>', who);
    }
    if (this.store.isExpired(e)) {
      return this.page(res, 410, 'Add a computer', '<h1>Code expired</h1><p>This code has expired. Start again on the computer.</p>', who);
    }
    if (e.status !== 'pending') {
      const done = e.status === 'denied' ? 'This request was declined.' : 'This code has been used.';
      return this.page(res, 409, 'Add a computer', `<h1>Already answered</h1><p>${done}</p>`, who);
    }
    this.page(res, 200, 'Add a computer', `<h1>Add \u201c${escapeHtml(e.name)}\u201d to your account?</h1>
<p>The computer shows the code <strong class="code">${escapeHtml(e.userCode)}</strong>. Approve only if you started this on a computer of your own.</p>
<p>Once added, anyone signed in as <strong>${escapeHtml(who.account.email)}</strong> can see and control it.</p>
<form method="post" action="/device" class="actions">
<input type="hidden" name="csrf" value="${escapeHtml(who.session.csrf)}">
<input type="hidden" name="user_code" value="${escapeHtml(e.userCode)}">
<button type="submit" name="action" value="approve" class="primary">Approve</button>
<button type="submit" name="action" value="deny">Deny</button></form>`, who);
  }

  async postDevice(req, res, url) {
    const who = this.requireSignIn(req, res, url);
    if (!who) return;
    const form = await this.form(req, who);
    const e = this.store.enrollmentByUserCode(form.user_code);
    if (!e || e.status !== 'pending' || this.store.isExpired(e)) {
      return this.page(res, 409, 'Add a computer', '<h1>Code no longer valid</h1><p>Start again on the computer.</p>', who);
    }
    if (form.action === 'approve') {
      e.status = 'approved';
      e.accountEmail = who.account.email;
      this.events.push('enrollment.approved', { userCode: e.userCode, accountEmail: who.account.email });
      return this.page(res, 200, 'Computer approved', `<h1>Approved</h1><p>\u201c${escapeHtml(e.name)}\u201d is being added to your account. Finish on the computer.</p>`, who);
    }
    if (form.action === 'deny') {
      e.status = 'denied';
      this.events.push('enrollment.denied', { userCode: e.userCode });
      return this.page(res, 200, 'Computer declined', `<h1>Declined</h1><p>\u201c${escapeHtml(e.name)}\u201d was not added.</p>`, who);
    }
    throw new HttpError(400);
  }

  handleUpgrade(req, socket, head, url) {
    if (url.pathname !== '/api/viewer/socket') return refuseUpgrade(socket, 404, 'Not Found');
    // Only this site's own pages may open a viewer (the cookie alone would let any page do it).
    if (req.headers.origin !== `https://${req.headers.host}`) return refuseUpgrade(socket, 403, 'Forbidden');
    const who = this.signedIn(req);
    if (!who) return refuseUpgrade(socket, 401, 'Unauthorized');
    this.hub.handleViewerUpgrade(req, socket, head, url, who.account);
  }
}
