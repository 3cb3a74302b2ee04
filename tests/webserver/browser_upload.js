// Drives headless Chromium over its DevTools pipe (no packages needed): files a document through the
// upload page, finds it in the document browser and opens its details. Prints one JSON line of what the
// pages showed. Arguments: base address, chromium executable, profile folder.
'use strict';
const { spawn } = require('child_process');

const [base, chromium, profile] = process.argv.slice(2);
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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const { targetInfos } = await send('Target.getTargets');
  let page = targetInfos.find((t) => t.type === 'page');
  if (!page) page = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId: page.targetId, flatten: true });

  const evaluate = async (expression) => {
    const answer = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId);
    if (answer.exceptionDetails) throw new Error(JSON.stringify(answer.exceptionDetails));
    return answer.result.value;
  };
  const waitFor = async (expression, what) => {
    const until = Date.now() + 20000;
    for (;;) {
      let value = null;
      try { value = await evaluate(expression); } catch (error) { value = null; }
      if (value) return value;
      if (Date.now() > until) throw new Error('timed out waiting for ' + what);
      await sleep(100);
    }
  };

  await send('Page.navigate', { url: base + '/upload' }, sessionId);
  await waitFor(`location.pathname === '/upload' && document.getElementById('category')?.dataset.loaded === 'true'`,
                'the category choice');
  const categories = await evaluate(`[...document.getElementById('category').options].map(o => o.value)`);
  await evaluate(`(() => {
    document.getElementById('name').value = 'Browser Report';
    document.getElementById('category').value = 'Receipt';
    document.getElementById('date').value = '2024-06-30';
    document.getElementById('description').value = 'Quarterly statement from Northwind with quarterly totals';
    document.getElementById('tags').value = 'finance, q2';
    const transfer = new DataTransfer();
    transfer.items.add(new File(['%PDF-1.4 browser'], 'statement.pdf', { type: 'application/pdf' }));
    document.getElementById('file').files = transfer.files;
    document.getElementById('submit').click();
    return true;
  })()`);
  const controlNumber = await waitFor(`document.getElementById('control-number')?.textContent`, 'the upload result');

  await send('Page.navigate', { url: base + '/documents' }, sessionId);
  const row = await waitFor(`(() => {
    if (location.pathname !== '/documents') return null;
    const row = [...document.querySelectorAll('#documents tbody tr')]
      .find((r) => r.textContent.includes(${JSON.stringify(controlNumber)}));
    if (!row) return null;
    row.querySelector('.details-button').click();
    return { cells: [...row.cells].slice(0, 5).map((c) => c.textContent),
             links: [...row.querySelectorAll('a')].map((a) => a.getAttribute('href')) };
  })()`, 'the listed document');
  const details = await waitFor(`(() => {
    const items = [...document.querySelectorAll('#details-list dd')];
    if (!items.length) return null;
    return Object.fromEntries(items.map((d) => [d.dataset.key, d.textContent]));
  })()`, 'the details');
  const pageInfo = await evaluate(`document.getElementById('page-info').textContent`);
  process.stdout.write(JSON.stringify({ categories, controlNumber, row, details, pageInfo }) + '\n');
}

main().then(() => 0, (error) => { process.stderr.write(String(error.stack || error) + '\n'); return 1; })
  .then(async (code) => {
    try { await Promise.race([send('Browser.close'), sleep(2000)]); } catch (error) { /* already gone */ }
    browser.kill('SIGKILL');
    process.exit(code);
  });
