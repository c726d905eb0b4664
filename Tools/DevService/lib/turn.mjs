import { createHmac } from 'node:crypto';

// Time-limited TURN credentials in the shared-secret scheme that coturn checks with
// use-auth-secret: user name "<expiry>:<id>", password base64(HMAC-SHA1(secret, user name)).
export function turnCredentials(secret, id, ttlSeconds, nowMs = Date.now()) {
  const expiry = Math.floor(nowMs / 1000) + ttlSeconds;
  const username = `${expiry}:${id}`;
  const credential = createHmac('sha1', secret).update(username).digest('base64');
  return { username, credential, expiry };
}

// The relay addresses a host is given: TURN over UDP, then TURNS over TCP on the two TLS ports.
export function hostRelayUrls({ relayHost, udpPort, altTlsPort, tlsPort }) {
  return [
    `turn:${relayHost}:${udpPort}?transport=udp`,
    `turns:${relayHost}:${altTlsPort}?transport=tcp`,
    `turns:${relayHost}:${tlsPort}?transport=tcp`,
  ];
}

// The browser may use any transport the relay serves.
export function viewerRelayUrls({ relayHost, udpPort, tlsPort }) {
  return [
    `turn:${relayHost}:${udpPort}?transport=udp`,
    `turn:${relayHost}:${udpPort}?transport=tcp`,
    `turns:${relayHost}:${tlsPort}?transport=tcp`,
  ];
}
