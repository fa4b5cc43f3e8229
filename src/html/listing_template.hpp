/*
 * Holds the listing page as two compile-time strings, the page with its script and the stylesheet
 * for its style slot. The table body starts empty, and the script adds a row for each [isDir,
 * size, name] entry. The flag goes in twice, as the button's first label and as the script's
 * variable; a click on the button flips the variable, and handleClick appends it to the link
 * followed. Names are encoded between slashes, so "my dir/" becomes "my%20dir/" and keeps its
 * ending, and "a(1)?" becomes "a%281%29%3F", whose question mark cannot start the query early.
 */
#pragma once

#include <string_view>

// The listing page, filled in one pass by build_html2: each "{}" is an insertion point, in
// order: title path, style, heading path, ZIP link path, button flag, script flag, rows.
// File names reach the page only as JSON data that the script turns into text nodes and
// percent-encoded link targets, so no name can add markup or script.
inline constexpr std::string_view LISTING_TEMPLATE = R"html(<head>
    <title>Contents of {}</title>
    <style>{}</style>
</head>
<body>
    <h1>Contents of {}</h1>
    <div>
        <button onclick="window.history.back()">Back</button>
        <a href="/*{}">Download as ZIP from current path</a>
    </div>

    <div>
        <h>Demo params: </p>
        <button id="show_html">Show html: {}</button>
    </div>

    <table>
        <thead>
            <tr>
                <th>Type</th>
                <th>Size</th>
                <th>File Name</th>
            </tr>
        </thead>
        <tbody id="rows"></tbody>
    </table>
    <script type="text/javascript">
        let show_html = {}
        const show_html_btn = document.getElementById('show_html')

        show_html_btn.addEventListener('click', () => {
            show_html = !show_html
            show_html_btn.innerText = `Show html: ${show_html}`
        })

        const handleClick = (e) => {
            e.preventDefault()
            window.location.href = `${e.currentTarget.href}?show_html=${show_html}`
        }

        const rows = {}
        const here = location.pathname.endsWith('/') ? location.pathname : `${location.pathname}/`
        const encodePart = (part) => encodeURIComponent(part)
            .replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`)
        const tbody = document.getElementById('rows')
        rows.forEach(([isDir, fileSize, fileName]) => {
            const icon = isDir 
                ? '<svg width="1.2em" height="1.2em" viewBox="0 0 24 24"><path d="M4 20q-.825 0-1.412-.587T2 18V6q0-.825.588-1.412T4 4h6l2 2h8q.825 0 1.413.588T22 8H4v10l2.4-8h17.1l-2.575 8.575q-.2.65-.737 1.038T19 20z"/></svg>' 
                : '<svg width="1.2em" height="1.2em" viewBox="0 0 24 24"><path d="M19 19H8q-.825 0-1.412-.587T6 17V3q0-.825.588-1.412T8 1h6.175q.4 0 .763.15t.637.425l4.85 4.85q.275.275.425.638t.15.762V17q0 .825-.587 1.413T19 19m0-11h-3.5q-.625 0-1.062-.437T14 6.5V3H8v14h11zM4 23q-.825 0-1.412-.587T2 21V8q0-.425.288-.712T3 7t.713.288T4 8v13h10q.425 0 .713.288T15 22t-.288.713T14 23zM8 3v5zv14z"/></svg>'

            const row = tbody.insertRow()
            row.insertCell().innerHTML = icon
            row.insertCell().textContent = fileSize
            const link = document.createElement('a')
            link.href = `${location.origin}${here}${fileName.split('/').map(encodePart).join('/')}`
            link.textContent = fileName
            link.addEventListener('click', handleClick)
            row.insertCell().append(link)
        });
    </script>
</body>)html";

// The selectors name elements only, so the rows that the script inserts later are styled without
// setting a class. The odd-row rule matches the heading row too, but the heading cells paint their
// own background over it. Counting starts again inside tbody, so the first, third and fifth files
// are grey. The last-child rule is more specific than the centring rule, which keeps file names
// left-aligned.
inline constexpr std::string_view LISTING_STYLE = R"css(
* {
    font-family: system-ui, -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Oxygen, Ubuntu, Cantarell, 'Open Sans', 'Helvetica Neue', sans-serif;
}
button {
    cursor: pointer
}
div {
    margin: 20px 0;
    display: flex;
    gap: 20px;
}
body {
    width: 90%;
    margin: 10px auto;
}
table {
    border-collapse: collapse;
}
table th, table td {
    border: 1px solid black;
    padding: 5px 20px;
    text-align: center;
}
table th {
    background-color: #f1f1c1;
}
table th:last-child, table td:last-child {
    text-align: left;
}
table tr:nth-child(odd) {
    background-color: #d2d2d2;
})css";
