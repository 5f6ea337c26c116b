// Measures, inside the running page, what only a real engine can tell.
(() => {
  const cs = (el) => getComputedStyle(el);
  const scrolls = (el) => {
    const s = cs(el);
    return (
      (/(auto|scroll)/.test(s.overflowY) && el.scrollHeight > el.clientHeight) ||
      (/(auto|scroll)/.test(s.overflowX) && el.scrollWidth > el.clientWidth)
    );
  };
  const userSelect = (el) => cs(el).webkitUserSelect || cs(el).userSelect;
  const out = {};
  const root = document.scrollingElement;
  out.viewport = [innerWidth, innerHeight];
  out.document_scrolls = root.scrollHeight > innerHeight || root.scrollWidth > innerWidth;
  out.document_size = [root.scrollWidth, root.scrollHeight];
  out.wide = [...document.querySelectorAll("body *")]
    .filter((el) => el.getBoundingClientRect().right > innerWidth + 0.5 && !el.closest(".overflow-y-auto,.truncate"))
    .map((el) => el.tagName + "." + el.className);
  out.scrollers = [...document.querySelectorAll("body *")].filter(scrolls).map((el) => el.className);

  const list = document.querySelector(".overflow-y-auto");
  if (list) {
    out.list_scrollbar = list.offsetWidth - list.clientWidth - parseFloat(cs(list).borderLeftWidth) - parseFloat(cs(list).borderRightWidth);
    out.list_scrolls = list.scrollHeight > list.clientHeight;
    out.list_scroll_top = list.scrollTop;
  }

  const withText = [...document.querySelectorAll("body *")].filter(
    (el) => !el.closest("input,textarea,select,option") &&
      [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== ""),
  );
  out.text_elements = withText.length;
  out.selectable_texts = withText.filter((el) => userSelect(el) !== "none").map((el) => el.textContent.slice(0, 40));
  out.fields = [...document.querySelectorAll("input,textarea,select")].map((el) => [el.tagName, userSelect(el)]);
  // A selection of the whole page, as a pointer drag over it would try.
  const sel = getSelection();
  sel.removeAllRanges();
  const range = document.createRange();
  range.selectNodeContents(document.body);
  sel.addRange(range);
  out.selected_text_length = sel.toString().trim().length;
  sel.removeAllRanges();

  out.selects = [...document.querySelectorAll("select")].map((el) => ({
    appearance: cs(el).webkitAppearance || cs(el).appearance,
    background: cs(el).backgroundColor,
    color: cs(el).color,
    image: cs(el).backgroundImage,
  }));

  out.truncated = [...document.querySelectorAll(".truncate")].map((el) => ({
    text: el.textContent.slice(0, 20),
    overflowing: el.scrollWidth > el.clientWidth,
    text_overflow: cs(el).textOverflow,
    white_space: cs(el).whiteSpace,
    lines: Math.round(el.getBoundingClientRect().height / parseFloat(cs(el).lineHeight)),
  }));

  const overlay = document.querySelector(".fixed.inset-0");
  if (overlay) {
    const r = overlay.getBoundingClientRect();
    out.overlay_rect = [r.left, r.top, r.width, r.height];
    const w = innerWidth, h = innerHeight;
    out.overlay_hits = [[1, 1], [w - 2, 1], [1, h - 2], [w - 2, h - 2], [w / 2, h / 2], [w / 2, h - 60]].map(
      ([x, y]) => overlay.contains(document.elementFromPoint(x, y)),
    );
    out.body_overflow = cs(document.body).overflow;
    out.overlay_text = overlay.innerText;
  }
  // Where the page's start-up time goes, for the snapshot's reader.
  const nav = performance.getEntriesByType("navigation")[0];
  out.timing = {
    response_end: nav ? Math.round(nav.responseEnd) : -1,
    dom_content_loaded: nav ? Math.round(nav.domContentLoadedEventEnd) : -1,
    resources: performance.getEntriesByType("resource").map((r) => [r.name.split("/").pop(), Math.round(r.startTime), Math.round(r.responseEnd)]),
    paints: performance.getEntriesByType("paint").map((p) => [p.name, Math.round(p.startTime)]),
  };
  out.policy = document.querySelector('meta[http-equiv="Content-Security-Policy"]') !== null;
  out.images = document.querySelectorAll("img").length;
  out.body_text = document.body.innerText.slice(0, 4000);
  out.background = cs(document.body).backgroundColor;
  return JSON.stringify(out);
})();
