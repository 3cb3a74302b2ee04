// The document browser in headless Chromium at a given device size: measures sideways overflow, where
// each row's buttons are and whether a tap at their centre reaches them, how each row's tag chips lie
// (also turned sideways and back), opens the "+N" chip of the row that has one and the details of the
// first row; saves a full-page screenshot. Prints one JSON line of what it measured.
// Arguments: base address, chromium executable, profile folder, width, height, mobile (1/0), screenshot.
'use strict';
const fs = require('fs');
const { run } = require('../support/chromium_cdp.js');

const [base, chromium, profile, width, height, mobile, screenshot] = process.argv.slice(2);

// What a row shows: its buttons (scrolled to, then tapped at their centre by elementFromPoint) and its
// chips, grouped into lines by their top edge.
const MEASURE_ROWS = `(() => {
  const lines = (elements) => {
    const tops = [];
    for (const e of elements) {
      const top = Math.round(e.getBoundingClientRect().top);
      if (!tops.some((t) => Math.abs(t - top) < 4)) tops.push(top);
    }
    return tops.length;
  };
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
  return [...document.querySelectorAll('#documents tbody tr')].map((row) => {
    const buttons = [...row.querySelectorAll('td.actions a, td.actions button')].map((b) => {
      b.scrollIntoView({ block: 'center', inline: 'nearest' });
      const r = b.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { text: b.textContent, left: r.left, right: r.right, width: r.width, height: r.height,
               scrollX: window.scrollX, reachable: !!hit && (hit === b || b.contains(hit)) };
    });
    const chips = [...row.querySelectorAll('.tag:not(.more)')];
    const visible = chips.filter(shown);
    const more = [...row.querySelectorAll('.tag.more')].filter(shown);
    return {
      id: row.dataset.id,
      display: getComputedStyle(row).display,
      nameRight: row.cells[0].getBoundingClientRect().right,
      buttons,
      tags: chips.map((c) => c.textContent),
      visibleTags: visible.map((c) => c.textContent),
      more: more.map((c) => c.textContent),
      tagLines: lines([...visible, ...more]),
    };
  });
})()`;

const OVERFLOW = `({ scrollWidth: Math.max(document.documentElement.scrollWidth, document.body.scrollWidth),
                    clientWidth: document.documentElement.clientWidth })`;

run(chromium, profile, async (browser) => {
  const { evaluate, waitFor, navigate, command } = await browser.page();
  await command('Emulation.setDeviceMetricsOverride', {
    width: Number(width), height: Number(height), deviceScaleFactor: mobile === '1' ? 2 : 1, mobile: mobile === '1',
  });
  await navigate(base + '/documents');
  await waitFor(`location.pathname === '/documents' && document.querySelectorAll('#documents tbody tr').length > 0 &&
                 document.getElementById('page-info').textContent !== ''`, 'the document list');
  // The chips settle after the rows have been laid out.
  await evaluate(`new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true))))`);

  const list = await evaluate(OVERFLOW);
  const header = await evaluate(`getComputedStyle(document.querySelector('#documents thead')).display`);
  const rows = await evaluate(MEASURE_ROWS);

  await evaluate(`window.scrollTo(0, 0), true`);
  const metrics = await command('Page.getLayoutMetrics');
  const shot = await command('Page.captureScreenshot', {
    format: 'png', captureBeyondViewport: true,
    clip: { x: 0, y: 0, width: Number(width), height: Math.ceil(metrics.cssContentSize.height), scale: 1 },
  });
  fs.writeFileSync(screenshot, Buffer.from(shot.data, 'base64'));

  // A turned phone (or a resized window) lays the chips out again, and again when turned back.
  const resize = async (w, h) => {
    await command('Emulation.setDeviceMetricsOverride', {
      width: w, height: h, deviceScaleFactor: 1, mobile: mobile === '1',
    });
    await evaluate(`new Promise((resolve) => setTimeout(() => requestAnimationFrame(() => resolve(true)), 200))`);
  };
  await resize(Number(height), Number(width));
  const turned = { ...(await evaluate(OVERFLOW)), rows: await evaluate(MEASURE_ROWS) };
  await resize(Number(width), Number(height));
  const back = await evaluate(MEASURE_ROWS);

  // The rest of the tags: a tap on "+N" brings them all back on that row.
  const expanded = await evaluate(`(() => {
    const more = [...document.querySelectorAll('#documents .tag.more')].find((c) => c.getClientRects().length);
    if (!more) return null;
    const row = more.closest('tr');
    more.click();
    return row.dataset.id;
  })()`);
  const afterExpand = expanded ? (await evaluate(MEASURE_ROWS)).find((r) => r.id === expanded) : null;

  await evaluate(`document.querySelector('#documents tbody tr .details-button').click(), true`);
  await waitFor(`document.querySelectorAll('#details-list dd').length > 0`, 'the details');
  const withDetails = await evaluate(OVERFLOW);
  return { list, header, rows, turned, back, expanded, afterExpand, withDetails };
});
