// The in-window phone upload page in headless Chromium: choose a photo, see its preview, upload it and
// see the success message. Prints one JSON line of what the page showed.
// Arguments: upload address, chromium executable, profile folder.
'use strict';
const { run } = require('../support/chromium_cdp.js');

const [url, chromium, profile] = process.argv.slice(2);

run(chromium, profile, async (browser) => {
  const page = await browser.page();
  await page.navigate(url);
  // The form is in the document before the page's script has run; a change event sent then is lost.
  const title = await page.waitFor(`document.readyState === 'complete' && document.getElementById('uploadForm') &&
    document.title`, 'the upload page');
  await page.evaluate(`(() => {
    const bytes = new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x80, 0xfe, 0x0a]);
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], 'Photo.JPEG', { type: 'image/jpeg' }));
    const input = document.getElementById('fileInput');
    input.files = transfer.files;
    input.dispatchEvent(new Event('change'));
    return true;
  })()`);
  const preview = await page.waitFor(`(() => {
    const preview = document.getElementById('preview');
    return preview.style.display === 'block' && preview.src.slice(0, 23);
  })()`, 'the preview');
  await page.evaluate(`document.querySelector('.submit-btn').click(), true`);
  const message = await page.waitFor(`(() => {
    const message = document.getElementById('successMessage');
    return message.style.display === 'block' && message.textContent;
  })()`, 'the success message');
  const after = await page.evaluate(`({
    previewShown: document.getElementById('preview').style.display !== 'none',
    filesLeft: document.getElementById('fileInput').files.length,
  })`);
  // The message goes again after 3 s.
  await page.waitFor(`document.getElementById('successMessage').style.display === 'none'`, 'the message to go', 6000);
  return { title, preview, message, after };
});
