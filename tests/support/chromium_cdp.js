// Headless Chromium driven over its DevTools pipe (no packages needed): pages to navigate, evaluate
// expressions in and wait on. Used by the browser tests' driver scripts.
'use strict';
const { spawn } = require('child_process');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function launch(chromium, profile) {
  const browser = spawn(chromium, [
    '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`, '--remote-debugging-pipe',
    'about:blank',
  ], { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  const toBrowser = browser.stdio[3];
  const fromBrowser = browser.stdio[4];

  let nextId = 1;
  const pending = new Map();
  let buffer = Buffer.alloc(0);
  fromBrowser.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    let end;
    while ((end = buffer.indexOf(0)) >= 0) {
      const message = JSON.parse(buffer.subarray(0, end).toString());
      buffer = buffer.subarray(end + 1);
      const waiter = message.id && pending.get(message.id);
      if (!waiter) continue;
      pending.delete(message.id);
      if (message.error) waiter.reject(new Error(JSON.stringify(message.error)));
      else waiter.resolve(message.result);
    }
  });

  function send(method, params = {}, sessionId = undefined) {
    const id = nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    toBrowser.write(JSON.stringify(message) + '\0');
    return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
  }

  function pageOf(sessionId) {
    const evaluate = async (expression) => {
      const answer = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true },
                                sessionId);
      if (answer.exceptionDetails) throw new Error(JSON.stringify(answer.exceptionDetails));
      return answer.result.value;
    };
    const waitFor = async (expression, what, ms = 20000) => {
      const until = Date.now() + ms;
      for (;;) {
        let value = null;
        try { value = await evaluate(expression); } catch (error) { value = null; }
        if (value) return value;
        if (Date.now() > until) throw new Error('timed out waiting for ' + what);
        await sleep(100);
      }
    };
    const navigate = (url) => send('Page.navigate', { url }, sessionId);
    // Any DevTools method on this page (device emulation, screenshots, input).
    const command = (method, params = {}) => send(method, params, sessionId);
    return { evaluate, waitFor, navigate, command };
  }

  // The first page, or a new one.
  async function page(fresh = false) {
    let target = null;
    if (!fresh) {
      const { targetInfos } = await send('Target.getTargets');
      target = targetInfos.find((t) => t.type === 'page');
    }
    if (!target) target = await send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await send('Target.attachToTarget', { targetId: target.targetId, flatten: true });
    return pageOf(sessionId);
  }

  const exited = new Promise((resolve) => browser.once('exit', resolve));
  // Waits for the process to end, so the caller can remove the profile folder behind it.
  async function close() {
    try { await Promise.race([send('Browser.close'), sleep(2000)]); } catch (error) { /* already gone */ }
    browser.kill('SIGKILL');
    await Promise.race([exited, sleep(5000)]);
  }

  return { page, close };
}

// Runs `main(browser)` and prints its result as one JSON line; the exit code tells success.
function run(chromium, profile, main) {
  const browser = launch(chromium, profile);
  main(browser).then((result) => {
    process.stdout.write(JSON.stringify(result) + '\n');
    return 0;
  }, (error) => {
    process.stderr.write(String(error.stack || error) + '\n');
    return 1;
  }).then(async (code) => {
    await browser.close();
    process.exit(code);
  });
}

module.exports = { launch, run, sleep };
