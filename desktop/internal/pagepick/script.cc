#include "desktop/internal/pagepick/script.h"

namespace varnel::desktop::pagepick {

// Kept as plain text so that it goes to the page exactly as written here.
// Lengths count UTF-16 code units, as the page's strings do.
const char kPickScript[] = R"varnel(function (mode) {
  "use strict";
  const MAX_PICKED = 10, MAX_MARKS = 40, HTML_MAX = 4000, TEXT_MAX = 300, STYLES_MAX = 1200;
  const OWNERS_MAX = 5, SELECTOR_PARTS = 7, PATH_PARTS = 12, FIBER_DEPTH = 80, MIN_DRAG = 6;
  const MAP_WAIT_MS = 2500, MAP_MAX = 30 * 1048576, SHADOW_SCAN_MAX = 6000, MAX_DEPTH = 4;
  const ACCENT = "#5b7cfa", MASK = "#2b2f3a", MASK_LABEL = "#aeb4c4";
  const SVG = "http://www.w3.org/2000/svg";
  const W = window, D = document, DE = D.documentElement;
  const marking = mode === "markup";

  // 1. One pick per document: an earlier one goes first.
  if (W.__varnelPick) { try { W.__varnelPick.cancel(); } catch (e) {} }
  let settle;
  const settled = new Promise((resolve) => { settle = resolve; });
  let cancelled = false, finished = false, held = false, removed = false, listening = false, masked = false;
  const handle = {
    cancel() {
      cancelled = true;
      if (!finished) finish(false);
      else if (held) removeOverlay();
    },
  };
  W.__varnelPick = handle;

  // 2. The overlay, out of the page's styles' reach.
  const el = (tag, cls, parent, text) => {
    const e = D.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    if (parent) parent.appendChild(e);
    return e;
  };
  const host = D.createElement("varnel-pick");
  host.setAttribute("style",
    "all: initial; position: fixed; inset: 0; z-index: 2147483647; pointer-events: none; display: block");
  const root = host.attachShadow({ mode: "closed" });
  const style = el("style", "", root);
  style.textContent = `
    * { box-sizing: border-box; }
    div, svg { position: fixed; }
    .catcher { inset: 0; pointer-events: auto; cursor: crosshair; touch-action: none; background: transparent; }
    .layer { inset: 0; pointer-events: none; }
    .hover { display: none; pointer-events: none; border: 1.5px dashed ${ACCENT}; background: ${ACCENT}24;
      border-radius: 3px; transition: all 60ms ease-out; }
    .label { display: none; pointer-events: none; background: ${ACCENT}; color: #fff; border-radius: 3px;
      font: 500 11px/16px -apple-system, system-ui, sans-serif; padding: 0 6px; white-space: nowrap; }
    .picked { pointer-events: none; border: 2px solid ${ACCENT}; border-radius: 3px; }
    .badge { pointer-events: none; width: 18px; height: 18px; margin: -9px 0 0 -9px; border-radius: 9px;
      background: ${ACCENT}; color: #fff; font: 700 11px/18px -apple-system, system-ui, sans-serif;
      text-align: center; }
    .mask { pointer-events: none; background: ${MASK}; border-radius: 2px; overflow: hidden; }
    .mask span { display: block; padding: 4px 6px; color: ${MASK_LABEL};
      font: 500 11px/14px -apple-system, system-ui, sans-serif; }
    .pill { top: 10px; left: 50%; transform: translateX(-50%); pointer-events: none; display: flex; gap: 8px;
      align-items: center; padding: 6px 12px; border-radius: 16px; background: #1d2029; color: #fff;
      font: 13px/18px -apple-system, system-ui, sans-serif; box-shadow: 0 4px 16px rgba(0,0,0,.3);
      white-space: nowrap; }
    .pill b { font-weight: 700; }
    .pill .dim { opacity: .65; }
    .pill button { font: inherit; color: #fff; background: transparent; border: 1px solid #555b6e;
      border-radius: 10px; padding: 0 8px; cursor: pointer; }
    .pill button[aria-pressed="true"] { background: ${ACCENT}; border-color: ${ACCENT}; }
    svg { inset: 0; width: 100%; height: 100%; pointer-events: none; overflow: visible; }
  `;
  const catcher = el("div", "catcher", root);
  const hoverBox = el("div", "hover", root);
  const hoverLabel = el("div", "label", root);
  const outlineLayer = el("div", "layer", root);
  const maskLayer = el("div", "layer", root);
  const topLayer = el("div", "layer", root);
  const marksSvg = D.createElementNS(SVG, "svg");
  topLayer.appendChild(marksSvg);
  const pill = el("div", "pill", root);
  if (marking) pill.style.pointerEvents = "auto";
  DE.appendChild(host);
  try { host.popover = "manual"; host.showPopover(); } catch (e) {}
  const oldCursor = DE.style.getPropertyValue("cursor");
  const oldPriority = DE.style.getPropertyPriority("cursor");
  DE.style.setProperty("cursor", "crosshair", "important");

  // 3. The element under the pointer: one hit test with the overlay let
  // through.
  const under = (x, y) => {
    catcher.style.pointerEvents = "none";
    pill.style.pointerEvents = "none";
    let hit = null;
    try { hit = D.elementFromPoint(x, y); } catch (e) {}
    catcher.style.pointerEvents = "";
    if (marking) pill.style.pointerEvents = "auto";
    return hit === host || hit === DE ? null : hit;
  };

  let picked = [], hovered = null, marks = [], tool = "box", drag = null;

  const place = (box, r, grow) => {
    box.style.left = (r.left - grow) + "px";
    box.style.top = (r.top - grow) + "px";
    box.style.width = (r.width + 2 * grow) + "px";
    box.style.height = (r.height + 2 * grow) + "px";
  };
  const drawHover = () => {
    if (!hovered || !hovered.isConnected) {
      hoverBox.style.display = "none";
      hoverLabel.style.display = "none";
      return;
    }
    const r = hovered.getBoundingClientRect();
    place(hoverBox, r, 0);
    hoverBox.style.display = "block";
    const name = reactOf(hovered).component;
    hoverLabel.textContent = (name ? "<" + name + ">" : hovered.tagName.toLowerCase()) + " " +
      Math.round(r.width) + " × " + Math.round(r.height);
    const top = r.top > 26 ? r.top - 24 : Math.min(r.bottom + 4, W.innerHeight - 24);
    hoverLabel.style.top = top + "px";
    hoverLabel.style.left = Math.max(4, r.left) + "px";
    hoverLabel.style.display = "block";
  };
  const drawPicked = () => {
    outlineLayer.textContent = "";
    for (const b of topLayer.querySelectorAll(".badge")) b.remove();
    picked.forEach((p, i) => {
      const r = p.getBoundingClientRect();
      place(el("div", "picked", outlineLayer), r, 0);
      const badge = el("div", "badge", topLayer, String(i + 1));
      badge.style.left = r.left + "px";
      badge.style.top = r.top + "px";
    });
  };
  const svgEl = (tag, attrs, parent) => {
    const e = D.createElementNS(SVG, tag);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    parent.appendChild(e);
    return e;
  };
  const drawMark = (m, n) => {
    const g = svgEl("g", {}, marksSvg);
    const halo = { stroke: "#fff", "stroke-width": 6, "stroke-opacity": 0.7, fill: "none",
      "stroke-linecap": "round", "stroke-linejoin": "round" };
    const ink = { stroke: ACCENT, "stroke-width": 3, fill: "none", "stroke-linecap": "round",
      "stroke-linejoin": "round" };
    if (m.kind === "box") {
      const box = { x: Math.min(m.x1, m.x2), y: Math.min(m.y1, m.y2), width: Math.abs(m.x2 - m.x1),
        height: Math.abs(m.y2 - m.y1), rx: 4 };
      svgEl("rect", Object.assign({}, box, halo), g);
      svgEl("rect", Object.assign({}, box, ink, { fill: ACCENT, "fill-opacity": 0.1 }), g);
    } else {
      const len = Math.hypot(m.x2 - m.x1, m.y2 - m.y1) || 1;
      const ux = (m.x2 - m.x1) / len, uy = (m.y2 - m.y1) / len;
      const d = `M${m.x1},${m.y1}L${m.x2},${m.y2}` +
        `M${m.x2 - 14 * ux + 8 * uy},${m.y2 - 14 * uy - 8 * ux}L${m.x2},${m.y2}` +
        `L${m.x2 - 14 * ux - 8 * uy},${m.y2 - 14 * uy + 8 * ux}`;
      svgEl("path", Object.assign({ d }, halo), g);
      svgEl("path", Object.assign({ d }, ink), g);
    }
    if (n) {
      const cx = m.kind === "box" ? Math.min(m.x1, m.x2) : m.x1;
      const cy = m.kind === "box" ? Math.min(m.y1, m.y2) : m.y1;
      svgEl("circle", { cx, cy, r: 11, fill: ACCENT, stroke: "#fff", "stroke-width": 1.5 }, g);
      const t = svgEl("text", { x: cx, y: cy, fill: "#fff", "font-size": 11, "font-weight": "bold",
        "text-anchor": "middle", "dominant-baseline": "central", "font-family": "system-ui, sans-serif" }, g);
      t.textContent = String(n);
    }
  };
  const drawMarks = () => {
    marksSvg.textContent = "";
    marks.forEach((m, i) => drawMark(m, i + 1));
    if (drag && drag.to) drawMark(Object.assign({ kind: tool }, drag.from, drag.to), 0);
  };

  // 8. The hint pill.
  const drawPill = () => {
    pill.textContent = "";
    const words = (lead, rest) => { el("b", "", pill, lead); el("span", "dim", pill, rest); };
    if (mode === "single") words("Pick an element", "click to add it to your message · Esc to stop");
    else if (!marking && picked.length === 0)
      words("Pick elements", "click one · Shift-click adds more · Esc to stop");
    else if (!marking)
      words(picked.length + " picked", "Shift-click adds more · click or Enter to finish · Esc cancels");
    else {
      el("b", "", pill, marks.length === 0 ? "Mark up" : marks.length + (marks.length === 1 ? " mark" : " marks"));
      for (const [name, kind] of [["Box", "box"], ["Arrow", "arrow"]]) {
        const b = el("button", "", pill, name);
        b.setAttribute("aria-pressed", String(tool === kind));
        b.addEventListener("click", (ev) => { if (ev.isTrusted) { tool = kind; drawPill(); } });
      }
      el("span", "dim", pill, "drag to draw · A arrow · ⌫ undo · Esc cancels");
      const done = el("button", "", pill, "Done");
      done.addEventListener("click", (ev) => { if (ev.isTrusted) finish(true); });
    }
  };

  // 11. Masks over every field that could hold what a person typed.
  const plainInputs = new Set(["button", "submit", "reset", "image", "checkbox", "radio", "range", "color",
    "hidden"]);
  const isField = (e) => {
    const tag = e.localName;
    if (tag === "input") return !plainInputs.has((e.getAttribute("type") || "").trim().toLowerCase());
    if (tag === "textarea" || tag === "select") return true;
    return editableAttr(e);
  };
  const drawMasks = () => {
    maskLayer.textContent = "";
    if (!masked) return;
    const cover = (r, dx, dy, label) => {
      if (r.width < 1 || r.height < 1) return;
      const box = { left: r.left + dx, top: r.top + dy, width: r.width, height: r.height };
      if (box.left + box.width <= 0 || box.top + box.height <= 0 || box.left >= W.innerWidth ||
          box.top >= W.innerHeight) return;
      const m = el("div", "mask", maskLayer);
      place(m, box, 1);
      if (label) el("span", "", m, label);
    };
    const scan = (scope, dx, dy, depth) => {
      let all;
      try { all = scope.querySelectorAll("*"); } catch (e) { return; }
      let seen = 0;
      for (const e of all) {
        if (e === host) continue;
        if (isField(e)) cover(e.getBoundingClientRect(), dx, dy, "");
        const tag = e.localName;
        if (tag === "iframe" || tag === "frame") {
          const r = e.getBoundingClientRect();
          const inner = reachable(e);
          if (!inner) cover(r, dx, dy, "content from another site");
          else if (depth < MAX_DEPTH) scan(inner, dx + r.left + e.clientLeft, dy + r.top + e.clientTop, depth + 1);
        }
        if (seen++ < SHADOW_SCAN_MAX && e.shadowRoot && depth < MAX_DEPTH) scan(e.shadowRoot, dx, dy, depth + 1);
      }
    };
    scan(D, 0, 0, 0);
  };

  // 4. Listening.
  const swallow = (ev) => { if (ev.isTrusted) { ev.preventDefault(); ev.stopImmediatePropagation(); } };
  const onMove = (ev) => {
    if (!ev.isTrusted || marking) return;
    hovered = under(ev.clientX, ev.clientY) || hovered;
    drawHover();
  };
  const toggle = (t) => {
    const at = picked.indexOf(t);
    if (at >= 0) picked.splice(at, 1);
    else if (picked.length < MAX_PICKED) picked.push(t);
  };
  const onClick = (ev) => {
    if (!ev.isTrusted || marking) return;
    swallow(ev);
    const t = under(ev.clientX, ev.clientY) || hovered;
    if (!t) return;
    if (mode === "single") { picked = [t]; return finish(true); }
    if (ev.shiftKey || ev.metaKey || ev.ctrlKey) {
      toggle(t);
      drawPicked();
      drawPill();
      return;
    }
    if (!picked.includes(t) && picked.length < MAX_PICKED) picked.push(t);
    finish(true);
  };
  const onKey = (ev) => {
    if (!ev.isTrusted) return;
    if (ev.key === "Escape") { swallow(ev); return finish(false); }
    if (ev.key === "Enter") {
      swallow(ev);
      if (!marking && picked.length === 0 && hovered) picked.push(hovered);
      return finish(true);
    }
    if (!marking) return;
    const plain = !ev.metaKey && !ev.ctrlKey && !ev.altKey;
    if (plain && (ev.key === "a" || ev.key === "A")) { tool = "arrow"; drawPill(); swallow(ev); }
    else if (plain && (ev.key === "b" || ev.key === "B")) { tool = "box"; drawPill(); swallow(ev); }
    else if (ev.key === "Backspace" || ev.key === "Delete") {
      marks.pop();
      drawMarks();
      drawPill();
      swallow(ev);
    }
  };
  const onView = () => {
    if (held) { drawPicked(); drawMasks(); return; }
    if (!marking) { drawHover(); drawPicked(); }
  };
  const clampX = (x) => Math.max(0, Math.min(W.innerWidth, x));
  const clampY = (y) => Math.max(0, Math.min(W.innerHeight, y));
  const onDown = (ev) => {
    if (!ev.isTrusted || ev.button !== 0) return;
    ev.preventDefault();
    try { catcher.setPointerCapture(ev.pointerId); } catch (e) {}
    drag = { from: { x1: clampX(ev.clientX), y1: clampY(ev.clientY) }, to: null };
  };
  const onDrag = (ev) => {
    if (!ev.isTrusted || !drag) return;
    drag.to = { x2: clampX(ev.clientX), y2: clampY(ev.clientY) };
    drawMarks();
  };
  const onUp = (ev) => {
    if (!ev.isTrusted || !drag) return;
    const to = { x2: clampX(ev.clientX), y2: clampY(ev.clientY) };
    const from = drag.from;
    drag = null;
    if (Math.hypot(to.x2 - from.x1, to.y2 - from.y1) >= MIN_DRAG && marks.length < MAX_MARKS) {
      marks.push({ kind: tool, x1: Math.round(from.x1), y1: Math.round(from.y1), x2: Math.round(to.x2),
        y2: Math.round(to.y2) });
    }
    drawMarks();
    drawPill();
  };
  const prevent = (ev) => { if (ev.isTrusted) ev.preventDefault(); };
  const listeners = [["pointermove", onMove], ["click", onClick], ["keydown", onKey], ["scroll", onView],
    ["resize", onView]];
  if (!marking) {
    for (const kind of ["pointerdown", "mousedown", "pointerup", "mouseup", "dblclick", "contextmenu"])
      listeners.push([kind, swallow]);
  }
  const listen = () => {
    listening = true;
    for (const [kind, fn] of listeners) W.addEventListener(kind, fn, { capture: true, passive: false });
    if (marking) {
      catcher.addEventListener("pointerdown", onDown);
      catcher.addEventListener("pointermove", onDrag);
      catcher.addEventListener("pointerup", onUp);
      catcher.addEventListener("wheel", prevent, { passive: false });
      catcher.addEventListener("contextmenu", prevent);
    }
  };
  const stopListening = () => {
    if (!listening) return;
    listening = false;
    for (const [kind, fn] of listeners) W.removeEventListener(kind, fn, { capture: true });
    if (oldCursor) DE.style.setProperty("cursor", oldCursor, oldPriority);
    else DE.style.removeProperty("cursor");
  };
  const heldView = () => onView();
  const removeOverlay = () => {
    if (removed) return;
    removed = true;
    stopListening();
    W.removeEventListener("scroll", heldView, true);
    W.removeEventListener("resize", heldView, true);
    host.remove();
    if (W.__varnelPick === handle) delete W.__varnelPick;
  };

  // 9. The end, run once.
  async function finish(give) {
    if (finished) return;
    finished = true;
    stopListening();
    hoverBox.style.display = "none";
    hoverLabel.style.display = "none";
    pill.remove();
    catcher.remove();
    const nothing = !give || (marking ? marks.length === 0 : picked.length === 0);
    if (nothing) { removeOverlay(); return settle(null); }
    let record;
    try {
      record = {
        url: String(location.href), title: String(D.title || ""),
        viewport: { width: W.innerWidth, height: W.innerHeight },
        elements: marking ? [] : await Promise.all(picked.map(describe)),
        marks: marking ? marks.slice() : [],
      };
    } catch (e) {
      record = null;
    }
    if (cancelled || !record) { removeOverlay(); return settle(null); }
    if (mode === "single") { removeOverlay(); return settle(record); }
    held = true;
    masked = true;
    drawPicked();
    drawMasks();
    W.addEventListener("scroll", heldView, true);
    W.addEventListener("resize", heldView, true);
    handle.unmask = () => { masked = false; drawMasks(); };
    await new Promise((resolve) => {
      const limit = setTimeout(resolve, 120);
      requestAnimationFrame(() => requestAnimationFrame(() => { clearTimeout(limit); resolve(); }));
    });
    settle(record);
  }

  // What describes an element.
  function reachable(frame) {
    try {
      const d = frame.contentDocument;
      return d && d.documentElement ? d : null;
    } catch (e) {
      return null;
    }
  }
  function editableAttr(e) {
    if (!e.hasAttribute || !e.hasAttribute("contenteditable")) return false;
    return (e.getAttribute("contenteditable") || "").trim().toLowerCase() !== "false";
  }
  function cut(s, n) {
    if (s.length <= n) return s;
    let out = s.slice(0, n);
    const last = out.charCodeAt(out.length - 1);
    if (last >= 0xd800 && last <= 0xdbff) out = out.slice(0, -1);
    return out;
  }
  function oneLine(s) { return String(s).replace(/\s+/g, " ").trim(); }
  function esc(s) { return W.CSS && CSS.escape ? CSS.escape(s) : String(s).replace(/[^\w-]/g, (c) => "\\" + c); }
  function unique(sel, scope) {
    try { return scope.querySelectorAll(sel).length === 1; } catch (e) { return false; }
  }
  const generated = [/^(css|sc|jsx|emotion|svelte)-/i, /[-_][a-z0-9]{5,}$/i];
  function selectorOf(e) {
    const scope = e.getRootNode && e.getRootNode().querySelectorAll ? e.getRootNode() : e.ownerDocument;
    const top = e.ownerDocument.documentElement;
    if (e.id && unique("#" + esc(e.id), scope)) return "#" + esc(e.id);
    const parts = [];
    for (let n = e; n && n.nodeType === 1 && n !== top && parts.length < SELECTOR_PARTS; n = n.parentElement) {
      if (n !== e && n.id && unique("#" + esc(n.id), scope)) {
        parts.unshift("#" + esc(n.id));
        if (unique(parts.join(" > "), scope)) return parts.join(" > ");
        break;
      }
      let part = n.localName;
      const testid = n.getAttribute("data-testid");
      if (testid !== null) part += '[data-testid="' + esc(testid) + '"]';
      else {
        const classes = Array.from(n.classList).filter((c) => !generated.some((g) => g.test(c))).slice(0, 2);
        if (classes.length) part += "." + classes.map(esc).join(".");
      }
      const parent = n.parentElement;
      if (parent) {
        const same = Array.from(parent.children).filter((c) => c.localName === n.localName);
        if (same.length > 1) part += ":nth-of-type(" + (same.indexOf(n) + 1) + ")";
      }
      parts.unshift(part);
      if (unique(parts.join(" > "), scope)) return parts.join(" > ");
    }
    return parts.join(" > ");
  }
  function pathOf(e) {
    const parts = [];
    let topTag = "";
    for (let n = e; n && n.nodeType === 1 && parts.length < PATH_PARTS; n = n.parentElement) {
      let part = n.localName;
      if (n.id && n.id.length < 40) part += "#" + esc(n.id);
      const cls = Array.from(n.classList).find((c) => c.length < 40);
      if (cls) part += "." + esc(cls);
      parts.unshift(part);
      topTag = n.localName;
    }
    return (topTag === "html" ? "" : "… > ") + parts.join(" > ");
  }
  const secretAttr = /password|passwd|token|secret|key/i;
  function scrubbed(e) {
    const doc = D.implementation.createHTMLDocument("");
    const copy = doc.importNode(e, true);
    doc.body.appendChild(copy);
    const all = [copy, ...copy.querySelectorAll("*")];
    for (const n of all) {
      const tag = n.localName;
      if (tag === "input" && (n.getAttribute("type") || "").trim().toLowerCase() === "password") {
        for (const a of Array.from(n.attributes)) if (a.name !== "type") n.removeAttribute(a.name);
        continue;
      }
      for (const a of Array.from(n.attributes)) if (secretAttr.test(a.name)) n.removeAttribute(a.name);
      if (tag === "input") n.removeAttribute("value");
      if (tag === "option") n.removeAttribute("selected");
    }
    for (const n of all) {
      if (n.isConnected && (n.localName === "textarea" || n.localName === "script" || editableAttr(n)))
        n.textContent = "";
    }
    const walker = doc.createTreeWalker(copy, NodeFilter.SHOW_COMMENT);
    const comments = [];
    while (walker.nextNode()) comments.push(walker.currentNode);
    for (const c of comments) c.remove();
    return copy;
  }
  function textOf(copy) {
    const c = copy.cloneNode(true);
    for (const n of c.querySelectorAll("style, script, noscript")) n.remove();
    if (["style", "script", "noscript"].includes(c.localName)) return "";
    return cut(oneLine(c.textContent || ""), TEXT_MAX);
  }
  const groups = [
    ["display", "position", "box-sizing", "width", "height", "margin", "padding", "border", "border-radius",
      "overflow"],
    ["flex-direction", "flex-wrap", "gap", "align-items", "justify-content", "grid-template-columns",
      "grid-template-rows"],
    ["font-family", "font-size", "font-weight", "line-height", "letter-spacing", "text-align", "text-transform"],
    ["color", "background-color", "background-image", "opacity", "box-shadow"],
  ];
  const initial = {
    "position": "static", "box-sizing": "content-box", "margin": "0px", "padding": "0px", "overflow": "visible",
    "flex-direction": "row", "flex-wrap": "nowrap", "gap": "normal", "align-items": "normal",
    "justify-content": "normal", "grid-template-columns": "none", "grid-template-rows": "none",
    "border-radius": "0px", "line-height": "normal", "letter-spacing": "normal", "text-align": "start",
    "text-transform": "none", "background-color": "rgba(0, 0, 0, 0)", "background-image": "none",
    "opacity": "1", "box-shadow": "none",
  };
  function stylesOf(e) {
    let cs;
    try { cs = getComputedStyle(e); } catch (err) { return ""; }
    const display = cs.getPropertyValue("display");
    const flexy = display.includes("flex") || display.includes("grid");
    const out = [];
    for (const group of groups) {
      const said = [];
      for (const p of group) {
        if (["flex-direction", "flex-wrap", "align-items", "justify-content"].includes(p) && !flexy) continue;
        if (p.startsWith("grid-template") && !display.includes("grid")) continue;
        if (p === "gap" && !flexy) continue;
        const v = cs.getPropertyValue(p);
        if (!v || initial[p] === v) continue;
        if (p === "border" && (cs.getPropertyValue("border-top-style") === "none" ||
            cs.getPropertyValue("border-top-width") === "0px")) continue;
        if (p === "font-family" && v.length > 120) continue;
        said.push(p + ": " + v);
      }
      if (said.length) out.push(said.join("; "));
    }
    let text = out.join("; ");
    if (text.length > STYLES_MAX) {
      const at = text.lastIndexOf(";", STYLES_MAX);
      text = text.slice(0, at >= 0 ? at : STYLES_MAX);
    }
    return text;
  }
  function fiberOf(n) {
    try {
      for (const k of Object.keys(n)) {
        if (k.startsWith("__reactFiber$") || k.startsWith("__reactInternalInstance$")) return n[k];
      }
    } catch (e) {}
    return null;
  }
  function nameOf(t) {
    try {
      if (typeof t === "function") return t.displayName || t.name || "";
      if (t && typeof t === "object") {
        const inner = t.render || t.type;
        return t.displayName || (inner && (inner.displayName || inner.name)) || "";
      }
    } catch (e) {}
    return "";
  }
  const framework = /react-stack-top-frame|node_modules|react-dom|react\.development|jsx-dev-runtime|jsx-runtime/;
  const factory = /\bat (?:\S+\.)?(?:jsxs?|jsxDEV|createElement)\b/;
  const placeAt = /((?:https?|file):\/\/[^\s()]+):(\d+):(\d+)\)?\s*$/;
  function sourceOf(f) {
    if (!f) return null;
    const ds = f._debugSource;
    if (ds && ds.fileName) {
      return { place: { file: String(ds.fileName), line: +ds.lineNumber || 0, column: +ds.columnNumber || 0 } };
    }
    const st = typeof f._debugStack === "string" ? f._debugStack : f._debugStack && f._debugStack.stack;
    if (typeof st !== "string") return null;
    const lines = st.split("\n").slice(1);
    for (const line of lines) {
      if (framework.test(line) || factory.test(line)) continue;
      const m = placeAt.exec(line);
      if (!m) continue;
      let file;
      try {
        const u = new URL(m[1]);
        file = decodeURIComponent(u.pathname);
        if (u.protocol !== "file:") file = file.replace(/^\//, "");
      } catch (e) {
        continue;
      }
      return { place: { file, line: +m[2], column: +m[3] }, script: m[1] };
    }
    return null;
  }
  function reactOf(e) {
    let f = null;
    for (let n = e, i = 0; n && i < 20 && !f; n = n.parentElement, i++) f = fiberOf(n);
    const out = { component: "", owners: [], source: null };
    if (!f) return out;
    let own = null;
    for (let x = f, i = 0; x && i < FIBER_DEPTH; x = x.return, i++) {
      const name = nameOf(x.type);
      if (!name) continue;
      if (!out.component) { out.component = name; own = x; }
      if (!out.owners.includes(name) && out.owners.length < OWNERS_MAX) out.owners.push(name);
    }
    out.source = sourceOf(f) || sourceOf(own);
    return out;
  }

  // Source maps, for a stack's place on the page's own origin.
  async function fetchText(address, signal) {
    const r = await fetch(address, { credentials: "same-origin", signal });
    if (!r.ok) return null;
    const declared = Number(r.headers.get("content-length") || 0);
    if (declared > MAP_MAX) return null;
    const t = await r.text();
    return t.length > MAP_MAX ? null : t;
  }
  const B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  function vlq(seg) {
    const out = [];
    let value = 0, shift = 0;
    for (const ch of seg) {
      const d = B64.indexOf(ch);
      if (d < 0) return null;
      value += (d & 31) << shift;
      if (d & 32) { shift += 5; continue; }
      out.push(value & 1 ? -(value >>> 1) : value >>> 1);
      value = 0;
      shift = 0;
    }
    return shift === 0 ? out : null;
  }
  function lookup(map, line, column) {
    const lines = map.mappings.split(";");
    let src = 0, sl = 0, sc = 0, found = null;
    for (let li = 0; li <= line && li < lines.length; li++) {
      let gc = 0;
      for (const seg of lines[li].split(",")) {
        if (!seg) continue;
        const f = vlq(seg);
        if (!f || f.length === 0) return null;
        gc += f[0];
        if (f.length >= 4) { src += f[1]; sl += f[2]; sc += f[3]; }
        if (li === line && gc <= column) found = f.length >= 4 ? { src, sl, sc } : null;
      }
    }
    return found;
  }
  function tidyName(p) {
    p = p.replace(/^webpack:\/\/[^/]*\/?/, "");
    p = p.replace(/^\/@fs\//, "/");
    p = p.replace(/^(?:\.\.?\/)+/, "");
    const q = p.indexOf("?");
    return q >= 0 ? p.slice(0, q) : p;
  }
  async function mapped(src) {
    if (!src) return null;
    if (!src.script) return src.place;
    let origin;
    try { origin = new URL(src.script).origin; } catch (e) { return src.place; }
    if (origin !== location.origin) return src.place;
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), MAP_WAIT_MS);
    try {
      const js = await fetchText(src.script, ctl.signal);
      if (js === null) return src.place;
      const refs = [...js.matchAll(/\/\/[#@][ \t]*sourceMappingURL=([^\s'"]+)/g)];
      if (!refs.length) return src.place;
      const ref = refs[refs.length - 1][1];
      let text;
      if (ref.startsWith("data:")) {
        const comma = ref.indexOf(",");
        if (comma < 0) return src.place;
        const head = ref.slice(0, comma), body = ref.slice(comma + 1);
        if (head.includes(";base64")) {
          const bin = atob(body);
          text = new TextDecoder().decode(Uint8Array.from(bin, (c) => c.charCodeAt(0)));
        } else text = decodeURIComponent(body);
      } else {
        text = await fetchText(new URL(ref, src.script).href, ctl.signal);
        if (text === null) return src.place;
      }
      if (text.length > MAP_MAX) return src.place;
      const map = JSON.parse(text);
      if (!map || typeof map.mappings !== "string" || !Array.isArray(map.sources)) return src.place;
      const at = lookup(map, Math.max(0, src.place.line - 1), Math.max(0, src.place.column - 1));
      if (!at || typeof map.sources[at.src] !== "string") return src.place;
      let rootPath = typeof map.sourceRoot === "string" ? map.sourceRoot : "";
      if (rootPath && !rootPath.endsWith("/")) rootPath += "/";
      return { file: tidyName(rootPath + map.sources[at.src]), line: at.sl + 1, column: at.sc + 1 };
    } catch (e) {
      return src.place;
    } finally {
      clearTimeout(timer);
    }
  }

  async function describe(e) {
    const tag = e.localName;
    const r = e.getBoundingClientRect();
    const cross = (tag === "iframe" || tag === "frame") && !reachable(e);
    const copy = scrubbed(e);
    const typed = tag === "input" || tag === "textarea" || tag === "select" || editableAttr(e);
    const react = reactOf(e);
    return {
      tag,
      selector: selectorOf(e),
      path: pathOf(e),
      html: cut(copy.outerHTML, HTML_MAX),
      text: typed || cross ? "" : textOf(copy),
      rect: { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width),
        height: Math.round(r.height) },
      styles: stylesOf(e),
      component: react.component,
      owners: react.owners,
      source: await mapped(react.source),
      frame: cross ? "cross-origin" : "",
    };
  }

  drawPill();
  listen();
  return settled;
})varnel";

}  // namespace varnel::desktop::pagepick
