import { createHash, randomBytes, randomUUID, scryptSync, timingSafeEqual } from 'node:crypto';

// In-memory accounts, devices and device codes. Secrets are kept only as hashes: device tokens
// as SHA-256, passwords as scrypt, so a dump of the store (the test API shows parts of it)
// never reveals a credential.

const userCodeAlphabet = 'BCDFGHJKLMNPQRSTVWXZ'; // no vowels, no look-alikes

function sha256(text) {
  return createHash('sha256').update(text).digest();
}

function hashPassword(password, salt = randomBytes(16)) {
  return { salt, hash: scryptSync(password, salt, 32) };
}

function sameBytes(a, b) {
  return a.length === b.length && timingSafeEqual(a, b);
}

export function newToken() {
  return randomBytes(32).toString('base64url');
}

function newUserCode() {
  const bytes = randomBytes(8);
  let code = '';
  for (let i = 0; i < 8; i++) {
    code += userCodeAlphabet[bytes[i] % userCodeAlphabet.length];
    if (i === 3) code += '-';
  }
  return code;
}

export class Store {
  constructor({ codeLifetime = 600, pollInterval = 5, now = () => Date.now() } = {}) {
    this.codeLifetime = codeLifetime;
    this.pollInterval = pollInterval;
    this.now = now;
    this.accounts = new Map(); // email → account
    this.devices = new Map(); // deviceID → device
    this.enrollments = new Map(); // device code → enrollment
    this.userCodes = new Map(); // user code → device code
    this.reports = [];
  }

  // ---- accounts

  addAccount(email, password, { newAccount = false } = {}) {
    const key = normaliseEmail(email);
    if (!key) throw new Error('invalid e-mail address');
    if (this.accounts.has(key)) throw new Error('account exists');
    if (typeof password !== 'string' || password.length < 8) throw new Error('password too short');
    const { salt, hash } = hashPassword(password);
    const account = { email: key, salt, hash, newAccount, createdAt: this.now() };
    this.accounts.set(key, account);
    return account;
  }

  checkPassword(email, password) {
    const account = this.accounts.get(normaliseEmail(email) ?? '');
    if (!account || typeof password !== 'string') {
      // Same work either way, so the reply time does not tell which accounts exist.
      hashPassword(String(password ?? ''), Buffer.alloc(16));
      return null;
    }
    return sameBytes(hashPassword(password, account.salt).hash, account.hash) ? account : null;
  }

  devicesOf(email) {
    return [...this.devices.values()].filter((d) => d.accountEmail === email);
  }

  // ---- devices

  // Creates a device for an account and returns it with its token (the only time it exists in clear).
  // `restore` (tests only) brings back a device a restarted service no longer holds.
  addDevice(accountEmail, name, restore = {}) {
    const account = this.accounts.get(accountEmail);
    if (!account) throw new Error('no such account');
    const id = restore.id ?? 'dev_' + randomBytes(12).toString('hex');
    const token = restore.token ?? newToken();
    const device = {
      id,
      name,
      accountEmail,
      tokenHash: sha256(token),
      createdAt: this.now(),
      // What the host last told the service about itself.
      access: null, // {paused, screen, input}
      reachability: null,
      sleeping: false,
    };
    this.devices.set(id, device);
    return { device, token };
  }

  // The device whose current token this is, or null (unknown device, removed, or wrong token).
  authenticate(deviceID, token) {
    const device = this.devices.get(deviceID);
    if (!device || typeof token !== 'string') return null;
    return sameBytes(sha256(token), device.tokenHash) ? device : null;
  }

  replaceToken(device) {
    const token = newToken();
    device.tokenHash = sha256(token);
    return token;
  }

  removeDevice(deviceID) {
    return this.devices.delete(deviceID);
  }

  // ---- device codes (the device-authorization flow)

  startEnrollment(name) {
    const deviceCode = newToken();
    let userCode = newUserCode();
    while (this.userCodes.has(userCode)) userCode = newUserCode();
    const now = this.now();
    const enrollment = {
      deviceCode,
      userCode,
      name,
      createdAt: now,
      expiresAt: now + this.codeLifetime * 1000,
      interval: this.pollInterval,
      lastPollAt: null,
      status: 'pending', // pending → approved | denied → consumed; or withdrawn
      accountEmail: null,
    };
    this.enrollments.set(deviceCode, enrollment);
    this.userCodes.set(userCode, deviceCode);
    return enrollment;
  }

  enrollmentByUserCode(userCode) {
    if (typeof userCode !== 'string') return null;
    const normal = userCode.trim().toUpperCase().replace(/[^A-Z]/g, '');
    if (normal.length !== 8) return null;
    const deviceCode = this.userCodes.get(`${normal.slice(0, 4)}-${normal.slice(4)}`);
    return deviceCode ? this.enrollments.get(deviceCode) : null;
  }

  isExpired(enrollment) {
    return this.now() >= enrollment.expiresAt;
  }

  forgetEnrollment(enrollment) {
    this.enrollments.delete(enrollment.deviceCode);
    this.userCodes.delete(enrollment.userCode);
  }

  // Drops device codes that expired more than an hour ago.
  sweep() {
    const cutoff = this.now() - 3600 * 1000;
    for (const e of [...this.enrollments.values()]) if (e.expiresAt < cutoff) this.forgetEnrollment(e);
  }

  snapshot() {
    return {
      accounts: [...this.accounts.values()].map((a) => ({ email: a.email, newAccount: a.newAccount })),
      devices: [...this.devices.values()].map(publicDevice),
      enrollments: [...this.enrollments.values()].map((e) => ({
        userCode: e.userCode,
        name: e.name,
        status: e.status,
        accountEmail: e.accountEmail,
        expiresAt: e.expiresAt,
        interval: e.interval,
      })),
      reports: this.reports,
    };
  }
}

export function publicDevice(d) {
  return {
    id: d.id,
    name: d.name,
    accountEmail: d.accountEmail,
    createdAt: d.createdAt,
    access: d.access,
    reachability: d.reachability,
    sleeping: d.sleeping,
  };
}

export function normaliseEmail(email) {
  if (typeof email !== 'string') return null;
  const e = email.trim().toLowerCase();
  return /^[^\s@<>"]{1,64}@[^\s@<>"]{1,190}$/.test(e) ? e : null;
}

export { randomUUID };
