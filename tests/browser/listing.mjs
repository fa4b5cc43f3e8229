// Opens tandrel's listing pages in Debian's chromium and checks that hostile file names stay
// text, and that each link and the ZIP link reach exactly their entry.
//
// Usage: node listing.mjs '<json>' where the JSON names the server and the tree:
//   { "base": "http://127.0.0.1:PORT", "dir": "/tree",
//     "entries": [{ "name": "a.txt", "kind": "file", "content": "..." },
//                 { "name": "sub/", "kind": "dir" }, ...],
//     "zipDir": "/tree/a#b/", "zipMember": "inner.txt",
//     "downloadNames": ["X; 2024", ...],  (directories below the root)
//     "compressed": true }  (optional: every listing must come gzip-compressed, --compress)
// Exits 0 when every check holds; prints each failure and exits 1 otherwise.

import { readFileSync } from 'node:fs';
import { check, runInBrowser } from './browser_run.mjs';

// The whole run, launch included, ends by then whatever happens.
const RUN_DEADLINE_MS = 240_000;
// One navigation, click, download or fetch.
const STEP_TIMEOUT_MS = 15_000;

const config = JSON.parse(process.argv[2]);

// Unreserved characters and "/" stay, every other UTF-8 byte becomes %XX: the form the
// server writes into the ZIP link.
const encodePath = (path) => path.split('/').map((part) => encodeURIComponent(part)
    .replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`)).join('/');

const dialogs = [];

// The browser's own Accept-Encoding asks for gzip: under --compress each listing must come so.
async function checkEncoding(response, path) {
    if (!config.compressed)
        return;
    const headers = response ? await response.allHeaders() : {};
    check(headers['content-encoding'] === 'gzip',
        `${path}: the listing comes gzip-compressed (got ${headers['content-encoding']})`);
    check(headers['vary'] === 'accept-encoding', `${path}: vary names accept-encoding`);
}

async function openListing(page, path) {
    const response = await page.goto(config.base + encodePath(path), { waitUntil: 'load' });
    check(response && response.status() === 200, `GET ${path} answers 200`);
    await checkEncoding(response, path);
}

// What the page shows, read from the DOM once the page's script has run.
function readPage(page) {
    return page.evaluate(() => ({
        heading: document.querySelector('h1')?.textContent,
        scripts: document.scripts.length,
        imgs: document.images.length,
        handlers: [...document.querySelectorAll('*')]
            .filter((el) => [...el.attributes].some((a) => a.name.startsWith('on'))).length,
        rows: [...document.querySelectorAll('#rows tr')].map((tr) => {
            const a = tr.querySelector('a');
            return { name: a?.textContent, href: a?.getAttribute('href'), cells: tr.cells.length };
        }),
        zipHref: [...document.querySelectorAll('a')]
            .find((a) => a.textContent === 'Download as ZIP from current path')?.getAttribute('href'),
    }));
}

function checkPageIsData(shown, path, names) {
    check(shown.heading === `Contents of ${path}`, `${path}: heading shows the path as text`);
    check(shown.scripts === 1, `${path}: only the page's own script element (got ${shown.scripts})`);
    check(shown.imgs === 0, `${path}: no injected image`);
    // Only the Back button carries an inline handler.
    check(shown.handlers === 1, `${path}: no injected event handler (got ${shown.handlers})`);
    check(JSON.stringify(shown.rows.map((r) => r.name).sort()) === JSON.stringify([...names].sort()),
        `${path}: every name shown exactly as text: ${JSON.stringify(shown.rows.map((r) => r.name))}`);
    check(shown.rows.every((r) => r.cells === 3), `${path}: three cells per row`);
}

async function clickName(page, name) {
    const index = await page.evaluate((wanted) =>
        [...document.querySelectorAll('#rows a')].findIndex((a) => a.textContent === wanted), name);
    return page.locator('#rows a').nth(index);
}

// Clicks the entry's name on the listing at `pagePath` and checks where that leads.
async function followEntry(page, pagePath, dir, entry, flag) {
    await openListing(page, pagePath);
    const link = await clickName(page, entry.name);
    const expectedPath = dir + entry.name;
    const what = `${pagePath}: click on ${JSON.stringify(entry.name)}`;
    if (entry.kind === 'file') {
        const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
        const url = new URL(download.url());
        check(decodeURIComponent(url.pathname) === expectedPath,
            `${what} requests ${JSON.stringify(expectedPath)} (got ${url.pathname})`);
        check(url.search === `?show_html=${flag}`, `${what} carries ?show_html=${flag} (got ${url.search})`);
        const file = await download.path();
        check(file && readFileSync(file, 'utf8') === entry.content, `${what} downloads that file`);
        await download.delete();
    } else {
        const [response] = await Promise.all([
            page.waitForResponse((r) => r.request().isNavigationRequest() && r.request().frame() === page.mainFrame()),
            link.click(),
        ]);
        await page.waitForLoadState('load');
        const url = new URL(response.url());
        check(decodeURIComponent(url.pathname) === expectedPath,
            `${what} requests ${JSON.stringify(expectedPath)} (got ${url.pathname})`);
        check(url.search === `?show_html=${flag}`, `${what} carries ?show_html=${flag} (got ${url.search})`);
        check(response.status() === 200, `${what} answers 200 (got ${response.status()})`);
        await checkEncoding(response, expectedPath);
        const shown = await readPage(page);
        check(shown.heading === `Contents of ${expectedPath}`, `${what} shows that directory (${shown.heading})`);
    }
}

async function run(page) {
    page.on('dialog', async (dialog) => {
        dialogs.push(dialog.message());
        await dialog.dismiss();
    });

    const names = config.entries.map((e) => e.name);
    const dir = `${config.dir}/`;
    for (const pagePath of [dir, config.dir]) {
        await openListing(page, pagePath);
        const shown = await readPage(page);
        checkPageIsData(shown, pagePath, names);
        for (const row of shown.rows) {
            const expected = config.base + encodePath(dir + row.name);
            check(row.href === expected, `${pagePath}: link of ${JSON.stringify(row.name)} is ${expected} (got ${row.href})`);
        }
        check(shown.zipHref === `/*${encodePath(pagePath)}`,
            `${pagePath}: ZIP link is /*${encodePath(pagePath)} (got ${shown.zipHref})`);
        for (const entry of config.entries)
            await followEntry(page, pagePath, dir, entry, false);
    }

    // The flag toggled on the page goes with the next click.
    await openListing(page, config.dir);
    await page.click('#show_html');
    check(await page.textContent('#show_html') === 'Show html: true', 'the button shows the toggled flag');
    const dirEntry = config.entries.find((e) => e.kind === 'dir');
    const link = await clickName(page, dirEntry.name);
    const [response] = await Promise.all([
        page.waitForResponse((r) => r.request().isNavigationRequest()),
        link.click(),
    ]);
    check(new URL(response.url()).search === '?show_html=true', 'a click after the toggle carries ?show_html=true');

    // The ZIP link of a directory whose name holds "#" downloads that directory.
    await openListing(page, config.zipDir);
    const zipShown = await readPage(page);
    check(zipShown.zipHref === `/*${encodePath(config.zipDir)}`,
        `${config.zipDir}: ZIP link is /*${encodePath(config.zipDir)} (got ${zipShown.zipHref})`);
    const zipLink = page.getByText('Download as ZIP from current path');
    const [download] = await Promise.all([page.waitForEvent('download'), zipLink.click()]);
    check(decodeURIComponent(new URL(download.url()).pathname) === `/*${config.zipDir}`,
        `the ZIP link requests /*${config.zipDir} (got ${download.url()})`);
    const zipFile = await download.path();
    const zip = zipFile ? readFileSync(zipFile) : Buffer.alloc(0);
    check(zip.subarray(0, 4).equals(Buffer.from('PK\x03\x04', 'latin1')), 'the ZIP download is a ZIP archive');
    check(zip.includes(Buffer.from(config.zipMember)), `the ZIP archive holds ${config.zipMember}`);
    await download.delete();

    // The browser saves each ZIP download under its directory's name, whatever the name holds.
    for (const name of config.downloadNames) {
        const href = `/*/${encodePath(name)}`;
        const [saved] = await Promise.all([
            page.waitForEvent('download'),
            page.evaluate((h) => {
                const a = document.createElement('a');
                a.href = h;
                document.body.append(a);
                a.click();
            }, href),
        ]);
        check(saved.suggestedFilename() === `${name}.zip`,
            `${href} is saved as ${JSON.stringify(name + '.zip')} (got ${JSON.stringify(saved.suggestedFilename())})`);
        await saved.delete();
    }
}

const options = {
    deadlineMs: RUN_DEADLINE_MS, stepTimeoutMs: STEP_TIMEOUT_MS, launch: { acceptDownloads: true },
};
await runInBrowser(options, async (page) => {
    try {
        await run(page);
    } finally {
        check(dialogs.length === 0, `no dialog opened (got ${JSON.stringify(dialogs)})`);
    }
}, 'all listing checks passed');
