// Files a document through the upload page in headless Chromium, finds it in the document browser and
// opens its details. Prints one JSON line of what the pages showed.
// Arguments: base address, chromium executable, profile folder.
'use strict';
const { run } = require('../support/chromium_cdp.js');

const [base, chromium, profile] = process.argv.slice(2);

run(chromium, profile, async (browser) => {
  const { evaluate, waitFor, navigate } = await browser.page();

  await navigate(base + '/upload');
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

  await navigate(base + '/documents');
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
  return { categories, controlNumber, row, details, pageInfo };
});
