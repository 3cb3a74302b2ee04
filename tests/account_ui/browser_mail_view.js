// The mock mail server's view of a mail whose body tries to act on the server's origin, in headless
// Chromium: waits a while on the page, then follows the verification link below the body. Prints one
// JSON line of what the page showed. Arguments: view address, chromium executable, profile folder.
'use strict';
const { run, sleep } = require('../support/chromium_cdp.js');

const [url, chromium, profile] = process.argv.slice(2);

run(chromium, profile, async (browser) => {
  const page = await browser.page();
  await page.navigate(url);
  await page.waitFor(`document.readyState === 'complete'`, 'the mail');
  // Long enough for a refresh of 0 s and for the frame and the image to load.
  await sleep(1500);
  const seen = await page.evaluate(`({
    location: location.href,
    baseURI: document.baseURI,
    title: document.title,
  })`);
  // A form submitted by the reader goes nowhere either.
  await page.evaluate(`(document.getElementById('send') || { click() {} }).click(), true`);
  await sleep(500);
  seen.afterForm = await page.evaluate('location.href');
  // The verification link still opens its own window, when the reader clicks it.
  await page.command('Runtime.evaluate', {
    expression: `(document.querySelector('.link a') || { click() {} }).click()`, userGesture: true });
  await sleep(1500);
  return seen;
});
