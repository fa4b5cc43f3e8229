// Opens a tandrel listing (with --ranges) in Debian's chromium three times: again after leaving
// it, when the browser asks whether its copy is current and shows that copy; and once more after
// a file was added to the directory, when it gets and shows the new page.
//
// Usage: node revalidate.mjs '<json>' where the JSON names the server and the directory:
//   { "base": "http://127.0.0.1:PORT", "listing": "/d/", "elsewhere": "/",
//     "names": ["a.txt"], "addAs": "/tmp/.../d/b.txt", "added": "b.txt" }
// Exits 0 when every check holds; prints each failure and exits 1 otherwise.

import { writeFileSync } from 'node:fs';
import { check, runInBrowser } from './browser_run.mjs';

// The whole run, launch included, ends by then whatever happens.
const RUN_DEADLINE_MS = 120_000;
// One navigation.
const STEP_TIMEOUT_MS = 15_000;

const config = JSON.parse(process.argv[2]);

// The listing opened as a link followed to it would be, with what the browser sent for it and
// what it shows.
async function open(page, what) {
    const sent = page.waitForRequest((r) => r.url() === config.base + config.listing);
    const response = await page.goto(config.base + config.listing, { waitUntil: 'load' });
    const request = await sent;
    check(response && response.ok(), `${what}: the listing opens (got ${response && response.status()})`);
    const shown = await page.evaluate(() =>
        [...document.querySelectorAll('#rows a')].map((a) => a.textContent));
    return { condition: (await request.allHeaders())['if-none-match'], shown, response };
}

async function run(page) {
    const first = await open(page, 'first');
    check(first.condition === undefined, `first: nothing to revalidate (sent ${first.condition})`);
    check(JSON.stringify(first.shown) === JSON.stringify(config.names),
        `first: the rows are shown (got ${first.shown})`);
    const tag = (await first.response.allHeaders())['etag'];
    check(tag && /^"[0-9a-f]+"$/.test(tag), `first: the page has a strong tag (got ${tag})`);

    await page.goto(config.base + config.elsewhere, { waitUntil: 'load' });
    const again = await open(page, 'again');
    check(again.condition === tag, `again: the copy's tag is asked about (sent ${again.condition})`);
    check(JSON.stringify(again.shown) === JSON.stringify(config.names),
        `again: the copy is shown (got ${again.shown})`);

    writeFileSync(config.addAs, 'new');
    await page.goto(config.base + config.elsewhere, { waitUntil: 'load' });
    const changed = await open(page, 'after a change');
    check(changed.condition === tag, `after a change: the old tag is asked about (sent ${changed.condition})`);
    check(changed.shown.includes(config.added),
        `after a change: the new page is shown (got ${changed.shown})`);
}

await runInBrowser({ deadlineMs: RUN_DEADLINE_MS, stepTimeoutMs: STEP_TIMEOUT_MS }, run,
    'all revalidation checks passed');
