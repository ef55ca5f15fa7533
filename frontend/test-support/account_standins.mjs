// Starts the stand-in back end and the stand-in replication peer on 127.0.0.1 (ephemeral
// ports) for a test outside Node, such as the native end-to-end scenarios, and prints their
// addresses as one JSON line: {"origin", "backendBase", "loginPage", "peer"}. They run until
// standard input ends or the process is told to stop. Each line "requests" on standard input
// is answered with {"requests": N}, the number of requests the peer has heard so far.
//
//   node frontend/test-support/account_standins.mjs
//
// The peer speaks the CouchDB protocol to anyone holding the back end's replication
// credentials (Basic "alice" / "secret-pw"); its databases are named "corvelin.<collection>".
import { runnerImport } from 'vite'
import { fileURLToPath } from 'node:url'
import { createInterface } from 'node:readline'

const frontend = fileURLToPath(new URL('..', import.meta.url))
// The stand-ins are TypeScript; Vite's module runner loads them as the tests do.
const load = async (path) => (await runnerImport(`${frontend}${path}`, { root: frontend, configFile: false, logLevel: 'error' })).module

const { StandInBackend } = await load('shell/__tests__/standin-backend.ts')
const { start_peer } = await load('library-db/__tests__/peer.ts')

const backend = await new StandInBackend().start()
const peer = await start_peer()

let ending = false
async function end() {
  if (ending) return
  ending = true
  await Promise.allSettled([peer.close(), backend.stop()])
  process.exit(0)
}
const input = createInterface({ input: process.stdin })
input.on('line', (line) => {
  if (line.trim() === 'requests') process.stdout.write(JSON.stringify({ requests: peer.requests }) + '\n')
})
input.on('close', end)
process.on('SIGTERM', end)
process.on('SIGINT', end)

process.stdout.write(
  JSON.stringify({
    origin: backend.origin,
    backendBase: backend.basicUrl,
    loginPage: `${backend.origin}/auth/phone`,
    peer: peer.url,
  }) + '\n',
)
