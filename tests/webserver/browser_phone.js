// A phone upload in headless Chromium: the upload page asks for a phone session, a second page plays the
// phone on the session's phone page and sends a photo, the upload page receives it into its file field
// and files the document. Prints one JSON line of what the pages showed.
// Arguments: base address, chromium executable, profile folder.
'use strict';
const { run } = require('../support/chromium_cdp.js');

const [base, chromium, profile] = process.argv.slice(2);

run(chromium, profile, async (browser) => {
  const desk = await browser.page();
  await desk.navigate(base + '/upload');
  await desk.waitFor(`location.pathname === '/upload' && document.getElementById('category')?.dataset.loaded === 'true'`,
                     'the upload page');
  await desk.evaluate(`document.getElementById('phone-button').click(), true`);
  const sessionId = await desk.waitFor(`(() => {
    const phone = document.getElementById('phone');
    const qr = document.getElementById('phone-qr');
    return !phone.classList.contains('hidden') && qr.complete && qr.naturalWidth > 0 && phone.dataset.session;
  })()`, 'the QR code');

  const phone = await browser.page(true);
  await phone.navigate(base + '/mobile/upload/' + sessionId);
  // Not before the page's script has run: its listeners would miss the events sent below.
  await phone.waitFor(`document.readyState === 'complete' && document.getElementById('phone-form') !== null`,
                      'the phone page');
  await phone.evaluate(`(() => {
    const bytes = new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x80, 0xfe, 0x0a]);
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], 'receipt.jpg', { type: 'image/jpeg' }));
    const input = document.getElementById('file');
    input.files = transfer.files;
    input.dispatchEvent(new Event('change'));
    document.getElementById('submit').click();
    return true;
  })()`);
  const phoneResult = await phone.waitFor(`(() => {
    const result = document.getElementById('result');
    return result.classList.contains('ok') && result.textContent.startsWith('Photo sent') && result.textContent;
  })()`, 'the phone page to report the upload');

  const received = await desk.waitFor(`(() => {
    const file = document.getElementById('file').files[0];
    return file && { name: file.name, size: file.size, message: document.getElementById('result').textContent };
  })()`, 'the photo on the upload page');
  await desk.evaluate(`(() => {
    document.getElementById('name').value = 'Phone Receipt';
    document.getElementById('category').value = 'Receipt';
    document.getElementById('date').value = '2024-07-01';
    document.getElementById('submit').click();
    return true;
  })()`);
  const controlNumber = await desk.waitFor(`document.getElementById('control-number')?.textContent`,
                                           'the upload result');
  return { sessionId, phoneResult, received, controlNumber };
});
