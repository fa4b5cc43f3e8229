// Downloads a directory's ZIP archive in Debian's chromium and checks, through the DevTools
// protocol's download events, that the browser knew the archive's total size from its first
// report on, as it shows the user a total and the time left, and that the file it saved is the
// archive byte for byte.
//
// Usage: node zip_download.mjs '<json>' where the JSON names the archive and what it should be:
//   { "base": "http://127.0.0.1:PORT", "target": "/*/tree", "length": 1234, "sha256": "..." }
// Exits 0 when every check holds; prints each failure and exits 1 otherwise.

import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { check, runInBrowser } from './browser_run.mjs';

const RUN_DEADLINE_MS = 120_000;
const STEP_TIMEOUT_MS = 30_000;

const config = JSON.parse(process.argv[2]);

async function run(page) {
    const downloads = mkdtempSync(join(tmpdir(), 'tandrel-downloads-'));
    try {
        const cdp = await page.context().browser().newBrowserCDPSession();
        const { targetInfos } = await cdp.send('Target.getTargets');
        const target = targetInfos.find((t) => t.type === 'page');
        // Files saved under the download's own id, with its events reported to this session.
        await cdp.send('Browser.setDownloadBehavior', {
            behavior: 'allowAndName', downloadPath: downloads, eventsEnabled: true,
            browserContextId: target.browserContextId,
        });
        const reports = [];
        const finished = new Promise((resolve) => cdp.on('Browser.downloadProgress', (report) => {
            reports.push(report);
            if (report.state !== 'inProgress')
                resolve(report);
        }));
        // Navigating to an attachment starts a download and ends the navigation with an error.
        await page.goto(config.base + config.target).catch(() => {});
        let timer;
        const last = await Promise.race([finished, new Promise((resolve) => {
            timer = setTimeout(() => resolve(null), STEP_TIMEOUT_MS);
        })]);
        clearTimeout(timer);
        check(last && last.state === 'completed', `the download completes (got ${JSON.stringify(last)})`);
        if (!last || last.state !== 'completed')
            return;
        const unknown = reports.filter((r) => r.totalBytes !== config.length);
        check(unknown.length === 0,
            `every report gives the total ${config.length} (got ${JSON.stringify(unknown)})`);
        check(last.receivedBytes === config.length, `all ${config.length} bytes arrive (got ${last.receivedBytes})`);
        const saved = readFileSync(join(downloads, last.guid));
        check(createHash('sha256').update(saved).digest('hex') === config.sha256,
            `the saved file is the archive (${saved.length} bytes)`);
    } finally {
        rmSync(downloads, { recursive: true, force: true });
    }
}

await runInBrowser({ deadlineMs: RUN_DEADLINE_MS, stepTimeoutMs: STEP_TIMEOUT_MS }, run,
    'all download checks passed');
