// Glue between the report's plots: a tap on a unit's point puts its network
// into the unit panel's data sources; a tap on a connection lists the lines
// of discourse behind it. Data text reaches the page with textContent, or
// as values of Bokeh's data sources (which its tooltips escape).
(function () {
  "use strict";
  var D = JSON.parse(document.getElementById("report-data").textContent);
  var K = D.connections.length;
  var P = D.codes.length;
  var NU = D.units.length;
  // Lines listed at once: a group of many units would otherwise fill the page.
  var LIST_MAX = 500;

  var TYPED = {f8: Float64Array, f4: Float32Array, u1: Uint8Array};

  // Items [from, from + count) of a packed array (all of it by default),
  // decoding only the base64 that holds them: a unit's weights are read
  // from a large file without decoding every unit's.
  function unpack(b, from, count) {
    var T = TYPED[b.dtype], size = T.BYTES_PER_ELEMENT;
    if (from === undefined) {
      var pad = b.bdata.endsWith("==") ? 2 : b.bdata.endsWith("=") ? 1 : 0;
      from = 0;
      count = (b.bdata.length / 4 * 3 - pad) / size;
    }
    var b0 = from * size, b1 = (from + count) * size;
    var c0 = Math.floor(b0 / 3), c1 = Math.ceil(b1 / 3);
    var bin = atob(b.bdata.slice(4 * c0, 4 * c1));
    var bytes = new Uint8Array(b1 - b0);
    for (var i = 0; i < bytes.length; i++) bytes[i] = bin.charCodeAt(b0 - 3 * c0 + i);
    return new T(bytes.buffer);
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // The two codes of connection k, in the networks' column order.
  var pairA = [], pairB = [];
  if (D.directed) {
    for (var k0 = 0; k0 < P * P; k0++) { pairA.push(k0 % P); pairB.push(Math.floor(k0 / P)); }
  } else {
    for (var i0 = 1; i0 < P; i0++) for (var j0 = 0; j0 < i0; j0++) { pairA.push(j0); pairB.push(i0); }
  }

  // Edge width and opacity for a weight relative to the largest one; the
  // square brings out the strongest connections of dense mean networks.
  function edgeStyle(rel) {
    var r2 = rel * rel;
    return [0.3 + 7.5 * r2, 0.12 + 0.83 * r2];
  }

  var docs = {};  // panel id -> its Bokeh document
  var contexts = {};  // panel id -> whose network it shows (for excerpts)
  window.reportPanelMs = {};  // panel id -> when it was first drawn

  function source(id, name) {
    return docs[id].get_model_by_name(name);
  }

  // The models a figure's JSON defines, by name (before it is embedded).
  function namedInJson(item) {
    var out = {};
    (function walk(o) {
      if (Array.isArray(o)) {
        o.forEach(walk);
      } else if (o !== null && typeof o === "object") {
        if (o.type === "object" && o.attributes && o.attributes.name) out[o.attributes.name] = o;
        for (var key in o) if (typeof o[key] === "object") walk(o[key]);
      }
    })(item.doc.roots);
    return out;
  }

  // Puts columns into panel id's data sources: into its JSON while it is
  // not embedded yet (so it is drawn once, with them), else into the live
  // sources. cols: source name -> {column: values}; the columns of an
  // existing source not named are kept.
  function fill(id, cols) {
    if (docs[id]) {
      Object.keys(cols).forEach(function (name) {
        var src = source(id, name);
        src.selected.indices = [];
        src.data = Object.assign({}, src.data, cols[name]);
      });
      return;
    }
    var models = namedInJson(D.figures[id]);
    Object.keys(cols).forEach(function (name) {
      var data = models[name].attributes.data;  // {type: "map", entries: [[column, values], ...]}
      var entries = data.entries.filter(function (en) { return !(en[0] in cols[name]); });
      Object.keys(cols[name]).forEach(function (c) { entries.push([c, cols[name][c]]); });
      data.entries = entries;
    });
  }

  // Puts network w (one weight per connection) into panel id; marks are
  // extra points (a unit's point, a group's mean).
  function showNetwork(id, w, colorOf, marks) {
    var nx = D.nodes[0], ny = D.nodes[1];
    var wmax = 0;
    for (var k = 0; k < K; k++) if (isFinite(w[k])) wmax = Math.max(wmax, Math.abs(w[k]));
    if (!(wmax > 0)) wmax = 1;
    var span = Math.max(Math.max.apply(null, nx) - Math.min.apply(null, nx),
                        Math.max.apply(null, ny) - Math.min.apply(null, ny), 1e-9);
    var order = [];
    for (k = 0; k < K; k++) {
      if (isFinite(w[k]) && Math.abs(w[k]) > 1e-12 * wmax && pairA[k] !== pairB[k]) order.push(k);
    }
    // Weak edges first, so strong ones are drawn on top.
    order.sort(function (a, b) { return Math.abs(w[a]) - Math.abs(w[b]); });
    var e = {x0: [], y0: [], x1: [], y1: [], width: [], alpha: [], color: []};
    var m = {x: [], y: [], k: [], label: [], weight: [], color: [], angle: []};
    var nodeW = new Array(P).fill(0);
    order.forEach(function (k) {
      var a = pairA[k], b = pairB[k];
      var x0 = nx[a], y0 = ny[a], x1 = nx[b], y1 = ny[b];
      if (D.directed) {
        // A > B and B > A run side by side, each offset to its own right.
        var dx = x1 - x0, dy = y1 - y0, len = Math.hypot(dx, dy) || 1;
        var ox = dy / len * 0.015 * span, oy = -dx / len * 0.015 * span;
        x0 += ox; x1 += ox; y0 += oy; y1 += oy;
      }
      var st = edgeStyle(Math.abs(w[k]) / wmax), col = colorOf(w[k]);
      e.x0.push(x0); e.y0.push(y0); e.x1.push(x1); e.y1.push(y1);
      e.width.push(st[0]); e.alpha.push(st[1]); e.color.push(col);
      nodeW[a] += Math.abs(w[k]); nodeW[b] += Math.abs(w[k]);
      m.x.push((x0 + x1) / 2); m.y.push((y0 + y1) / 2); m.k.push(k); m.color.push(col);
      m.label.push(D.connections[k]); m.weight.push(w[k]);
      // Directed midpoints point from the first code to the second.
      m.angle.push(D.directed ? Math.atan2(y1 - y0, x1 - x0) - Math.PI / 2 : 0);
    });
    var nmax = Math.max.apply(null, nodeW) || 1;
    var mk = {x: [], y: [], name: [], color: [], marker: []};
    (marks || []).forEach(function (p) {
      mk.x.push(p.x); mk.y.push(p.y); mk.name.push(p.name); mk.color.push(p.color); mk.marker.push(p.marker);
    });
    fill(id, {edges: e, mids: m, marks: mk, nodes: {size: nodeW.map(function (v) { return 8 + 16 * v / nmax; })}});
  }

  // Embeds panel id's figure, after make (if given) has filled its data
  // sources; resolves once it is drawn.
  function draw(id, make) {
    if (make) make();
    return Bokeh.embed.embed_item(D.figures[id], id).then(function (views) {
      docs[id] = views.get_by_id(D.figures[id].root_id).model.document;
      return idle(docs[id]);
    }).then(function () {
      window.reportPanelMs[id] = performance.now();
      document.getElementById(id).setAttribute("data-drawn", "1");
    });
  }

  // Resolves once a document has painted.
  function idle(doc) {
    return new Promise(function (resolve) {
      if (doc.is_idle) resolve(); else doc.idle.connect(function () { resolve(); });
    });
  }

  // Panels below the first screen are drawn when they first come into view.
  var lazy = {};
  var observer = "IntersectionObserver" in window ? new IntersectionObserver(function (entries) {
    entries.forEach(function (en) {
      if (!en.isIntersecting || !(en.target.id in lazy)) return;
      var make = lazy[en.target.id];
      delete lazy[en.target.id];
      observer.unobserve(en.target);
      draw(en.target.id, make).catch(failed);
    });
  }) : null;

  function drawWhenShown(id, make) {
    if (!observer) return draw(id, make);
    lazy[id] = make;
    observer.observe(document.getElementById(id));
  }

  function failed(err) {
    document.body.setAttribute("data-error", String(err));
    throw err;
  }

  // Called by the figures' tap tools with what was hit.
  window.reportGlue = {
    tapped: function (id, src) {
      var hit = src.selected.indices;
      if (!hit.length) return;
      // Of overlapping glyphs, the one drawn last (on top).
      var i = Math.max.apply(null, hit);
      if (id === "plot-points") showUnit(i);
      else if (contexts[id]) showExcerpts(contexts[id], src.data.k[i]);
    }
  };

  // ---- unit networks ----
  var upts = D.plots ? unpack(D.unit_points) : null;
  var ucen = D.plots ? unpack(D.unit_centroids) : null;

  function showUnit(u) {
    showNetwork("plot-unit", Array.prototype.slice.call(unpack(D.line_weights, u * K, K)),
      function () { return "#444444"; }, [
        {name: "unit point", x: upts[2 * u], y: upts[2 * u + 1], color: "#ffbf00", marker: "square"},
        {name: "unit centroid", x: ucen[2 * u], y: ucen[2 * u + 1], color: "#000000", marker: "cross"}
      ]);
    if (docs["plot-unit"]) {
      // A new text model: Bokeh redraws a title when its text is replaced.
      var title = docs["plot-unit"].get_model_by_name("plot-unit").title;
      title.text = new title.text.constructor({text: "Network of unit " + D.units[u]});
    }
    contexts["plot-unit"] = {units: [u], label: "unit " + D.units[u]};
    document.getElementById("plot-unit").setAttribute("data-unit", D.units[u]);
  }

  // ---- excerpts ----
  // Parsed on the first click on a connection: a large file need not read
  // them to open.
  var EX, cellIndex, omittedAt;

  function excerptData() {
    if (EX === undefined) {
      EX = JSON.parse(document.getElementById("report-excerpts").textContent);
      if (EX) {
        // Excerpts come sorted by connection, unit and data order.
        cellIndex = new Map();
        for (var i = 0; i < EX.conn.length; i++) {
          var c = EX.lines.unit[EX.line[i]] * K + EX.conn[i];
          if (!cellIndex.has(c)) cellIndex.set(c, []);
          cellIndex.get(c).push(i);
        }
        var om = unpack(EX.omitted);
        omittedAt = function (c) { return om[c] < 255 ? om[c] : EX.omitted_more[String(c)]; };
      }
    }
    return EX;
  }

  function lineItem(li, focal, k) {
    var L = EX.lines;
    var div = el("div", focal ? "line focal" : "line context");
    div.setAttribute("data-row", String(L.row[li]));
    div.appendChild(el("span", "where", "unit " + D.units[L.unit[li]] + " \u00b7 conversation " +
                       D.conversations[L.conv[li]] + " \u00b7 row " + L.row[li]));
    var codes = el("span", "codes");
    L.codes[li].forEach(function (c) {
      codes.appendChild(el("span", c === pairA[k] || c === pairB[k] ? "code hit" : "code", D.codes[c]));
    });
    div.appendChild(codes);
    div.appendChild(el("span", "text", L.text[li]));
    return div;
  }

  function showExcerpts(ctx, k) {
    var list = document.getElementById("excerpts");
    var title = document.getElementById("excerpt-title");
    var note = document.getElementById("excerpt-note");
    list.textContent = "";
    note.textContent = "";
    list.setAttribute("data-connection", D.connections[k]);
    if (!excerptData()) {
      title.textContent = D.connections[k] + " in " + ctx.label + ": the analysis kept no text column.";
      return;
    }
    var found = 0, shown = 0, omitted = 0;
    ctx.units.forEach(function (u) {
      var c = u * K + k;
      omitted += omittedAt(c);
      (cellIndex.get(c) || []).forEach(function (e) {
        found += 1;
        if (shown >= LIST_MAX) return;
        var item = el("li", "excerpt");
        item.setAttribute("data-row", String(EX.lines.row[EX.line[e]]));
        EX.before[e].forEach(function (li) { item.appendChild(lineItem(li, false, k)); });
        item.appendChild(lineItem(EX.line[e], true, k));
        EX.after[e].forEach(function (li) { item.appendChild(lineItem(li, false, k)); });
        if (EX.hidden[e] > 0) {
          item.appendChild(el("div", "more", EX.hidden[e] + " more window line(s) with these codes not shown"));
        }
        list.appendChild(item);
        shown += 1;
      });
    });
    if (found > shown) {
      list.appendChild(el("li", "more", (found - shown) + " more embedded line(s) of this connection not listed"));
    }
    title.textContent = D.connections[k] + " in " + ctx.label + ": " + found + " line(s) where the connection was made" +
      (omitted ? " (" + omitted + " more not embedded)" : "");
    note.textContent = "At most " + EX.max_excerpts + " lines per connection and unit, and " +
      EX.max_total_excerpts + " in the whole file, are embedded" +
      (omitted ? "; " + omitted + " were left out here." : ".") +
      " Each line is shown with the window lines before and after it that carry one of the two codes.";
    list.setAttribute("data-omitted", String(omitted));
  }

  function unitsOfGroups(gs) {
    var out = [];
    for (var u = 0; u < NU; u++) if (gs.indexOf(D.unit_group[u]) >= 0) out.push(u);
    return out;
  }

  function panel(box, id) {
    var div = el("div", "plot");
    div.id = id;
    box.appendChild(div);
    return div;
  }

  function groupPlots() {
    var box = document.getElementById("group-networks");
    D.groups.forEach(function (g, gi) { panel(box, "plot-group-" + gi); });
    panel(box, "plot-difference");
    D.groups.forEach(function (g, gi) {
      var id = "plot-group-" + gi;
      contexts[id] = {units: unitsOfGroups([gi]), label: "group " + g};
      drawWhenShown(id, function () {
        showNetwork(id, D.group_networks[gi], function () { return D.group_colors[gi]; },
          [{name: "mean point of " + g, x: D.group_means[gi][0], y: D.group_means[gi][1],
            color: D.group_colors[gi], marker: "square"}]);
      });
    });
    var a = D.contrast[0], b = D.contrast[1];
    contexts["plot-difference"] = {units: unitsOfGroups([a, b]), label: "groups " + D.groups[a] + " and " + D.groups[b]};
    drawWhenShown("plot-difference", function () {
      var diff = D.group_networks[a].map(function (v, k) { return v - D.group_networks[b][k]; });
      showNetwork("plot-difference", diff, function (v) { return v > 0 ? D.group_colors[a] : D.group_colors[b]; },
        [a, b].map(function (g) {
          return {name: "mean point of " + D.groups[g], x: D.group_means[g][0], y: D.group_means[g][1],
                  color: D.group_colors[g], marker: "square"};
        }));
    });
  }

  function start() {
    if (!D.plots) {
      document.getElementById("model").appendChild(el("p", "hint", "Plots need two axes; this model has one."));
      return [];
    }
    if (D.groups.length) groupPlots();
    if (D.figures["plot-trajectories"]) {
      drawWhenShown("plot-trajectories", null);
    } else {
      document.getElementById("plot-trajectories").remove();
    }
    return [draw("plot-points", null), draw("plot-unit", function () { showUnit(0); })];
  }

  // Interactive once the points and the unit network are drawn and answer
  // taps; the other panels draw as they come into view.
  function ready() {
    window.reportReadyMs = performance.now();
    window.reportReady = true;
    document.body.setAttribute("data-ready", "1");
  }

  var first = [];
  try {
    first = start();
  } catch (err) {
    failed(err);
  }
  Promise.all(first).then(ready, failed);
})();
