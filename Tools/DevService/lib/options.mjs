import { randomBytes } from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');

// name, environment variable, default, kind
const spec = [
  ['api-port', 'VORLAN_API_PORT', 8443, 'port'],
  ['app-port', 'VORLAN_APP_PORT', 8444, 'port'],
  ['relay-host', 'VORLAN_RELAY_HOST', '127.0.0.1', 'host'],
  ['turn-port', 'VORLAN_TURN_PORT', 3478, 'port'],
  ['turns-port', 'VORLAN_TURNS_PORT', 5349, 'port'],
  ['turns-alt-port', 'VORLAN_TURNS_ALT_PORT', 443, 'port'],
  ['turn-secret', 'VORLAN_TURN_SECRET', 'vorlan-dev-turn-secret', 'string'],
  ['turn-ttl', 'VORLAN_TURN_TTL', 43200, 'seconds'],
  ['cert', 'VORLAN_CERT', path.join(here, 'certs', 'server.pem'), 'string'],
  ['key', 'VORLAN_KEY', path.join(here, 'certs', 'server-key.pem'), 'string'],
  ['test-email', 'VORLAN_TEST_EMAIL', 'test@vorlan.test', 'string'],
  ['test-password', 'VORLAN_TEST_PASSWORD', null, 'string'],
  ['code-lifetime', 'VORLAN_CODE_LIFETIME', 600, 'seconds'],
  ['poll-interval', 'VORLAN_POLL_INTERVAL', 5, 'seconds'],
  ['host-silence', 'VORLAN_HOST_SILENCE', 45, 'seconds'],
  ['host-grace', 'VORLAN_HOST_GRACE', 15, 'seconds'],
  ['start-rate-limit', 'VORLAN_START_RATE_LIMIT', 20, 'count'],
  ['report-rate-limit', 'VORLAN_REPORT_RATE_LIMIT', 10, 'count'],
  ['viewer-country', 'VORLAN_VIEWER_COUNTRY', 'US', 'country'],
  ['update-dir', 'VORLAN_UPDATE_DIR', null, 'string'],
];
const flags = [['test-api', 'VORLAN_TEST_API'], ['quiet', 'VORLAN_QUIET']];

export const usage = `usage: node server.mjs [options]
${spec.map(([n, e, d]) => `  --${n} VALUE`.padEnd(28) + `(env ${e}; default ${d === null ? (n === 'test-password' ? 'random' : 'none') : d})`).join('\n')}
  --test-api                (env VORLAN_TEST_API=1) enable the /_test/ control routes
  --quiet                   (env VORLAN_QUIET=1) no log lines on standard error`;

function camel(name) {
  return name.replace(/-([a-z])/g, (_, c) => c.toUpperCase());
}

function convert(name, kind, raw) {
  const fail = (what) => { throw new Error(`--${name}: ${what}, got "${raw}"`); };
  switch (kind) {
    case 'port': {
      const n = Number(raw);
      if (!Number.isInteger(n) || n < 0 || n > 65535) fail('expected a port number 0-65535');
      return n;
    }
    case 'seconds':
    case 'count': {
      const n = Number(raw);
      if (!Number.isInteger(n) || n < 0 || n > 10 ** 7) fail('expected a whole number');
      return n;
    }
    case 'host':
      if (!/^[A-Za-z0-9.-]{1,253}$/.test(raw)) fail('expected a host name or IPv4 address');
      return raw;
    case 'country':
      if (!/^[A-Z]{2}$/.test(raw)) fail('expected a two-letter region code');
      return raw;
    default:
      if (raw === '') fail('expected a value');
      return raw;
  }
}

export function parseOptions(argv, env = process.env) {
  const o = {};
  for (const [name, envName, def, kind] of spec) {
    o[camel(name)] = env[envName] !== undefined && env[envName] !== '' ? convert(name, kind, env[envName]) : def;
  }
  for (const [name, envName] of flags) o[camel(name)] = env[envName] === '1';
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') return { help: true };
    const eq = arg.indexOf('=');
    const name = arg.startsWith('--') ? arg.slice(2, eq > 0 ? eq : undefined) : null;
    if (name && flags.some(([f]) => f === name)) {
      o[camel(name)] = true;
      continue;
    }
    const entry = spec.find(([n]) => n === name);
    if (!entry) throw new Error(`unknown option ${arg}`);
    const value = eq > 0 ? arg.slice(eq + 1) : argv[++i];
    if (value === undefined) throw new Error(`--${name} needs a value`);
    o[camel(name)] = convert(name, entry[3], value);
  }
  if (o.testPassword === null) o.testPassword = randomBytes(9).toString('base64url');
  if (o.testPassword.length < 8) throw new Error('--test-password: at least 8 characters');
  return o;
}
