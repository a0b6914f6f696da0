// ML-KEM-768 from @noble/post-quantum as a test peer. One command a line on
// standard input, hex arguments; one answer line of hex values per command:
//   keygen D Z        -> EK DK
//   keygen_random     -> EK DK
//   encaps EK M       -> CT SS
//   encaps_random EK  -> CT SS
//   decaps CT DK      -> SS
import { createInterface } from 'node:readline';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const unhex = (s) => Uint8Array.from(Buffer.from(s, 'hex'));
const hex = (b) => Buffer.from(b).toString('hex');
const concat = (a, b) => { const o = new Uint8Array(a.length + b.length); o.set(a); o.set(b, a.length); return o; };

const commands = {
  keygen: (d, z) => { const k = ml_kem768.keygen(concat(unhex(d), unhex(z))); return [k.publicKey, k.secretKey]; },
  keygen_random: () => { const k = ml_kem768.keygen(); return [k.publicKey, k.secretKey]; },
  encaps: (ek, m) => { const e = ml_kem768.encapsulate(unhex(ek), unhex(m)); return [e.cipherText, e.sharedSecret]; },
  encaps_random: (ek) => { const e = ml_kem768.encapsulate(unhex(ek)); return [e.cipherText, e.sharedSecret]; },
  decaps: (ct, dk) => [ml_kem768.decapsulate(unhex(ct), unhex(dk))],
};

const rl = createInterface({ input: process.stdin });
for await (const line of rl) {
  const [cmd, ...args] = line.trim().split(/\s+/);
  if (!cmd) continue;
  try {
    console.log(commands[cmd](...args).map(hex).join(' '));
  } catch (e) {
    console.log('error ' + String(e.message).replace(/\s+/g, '_'));
  }
}
