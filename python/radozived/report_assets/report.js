// Glue between the report's plots: a click on a unit's point shows its
// network; a click on a connection lists the lines of discourse behind it.
// Data text is put into the page with textContent only; Plotly labels are
// escaped first because Plotly reads a few HTML tags in them.
(function () {
  "use strict";
  var D = JSON.parse(document.getElementById("report-data").textContent);
  var K = D.connections.length;
  var P = D.codes.length;
  var NU = D.units.length;
  // Lines listed at once: a group of many units would otherwise fill the page.
  var LIST_MAX = 500;

  function esc(s) {
    return String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  }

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

  var layoutBase = {
    hovermode: "closest", clickmode: "event", plot_bgcolor: "white",
    margin: {l: 60, r: 20, t: 72, b: 50}, showlegend: true, legend: {orientation: "h", y: -0.15}
  };
  // Titles sit just above the plot area, below the toolbar in the top right.
  var titleBase = {y: 1, yref: "paper", yanchor: "bottom", pad: {b: 12}};

  // Edge width and opacity for a weight relative to the largest one; the
  // square brings out the strongest connections of dense mean networks.
  // Edges are drawn in LEVELS steps of it, one trace per step and colour:
  // a trace per edge makes every network slow to draw.
  var LEVELS = 24;

  function edgeStyle(level) {
    var r2 = level / LEVELS;
    return [0.3 + 7.5 * r2, 0.12 + 0.83 * r2];
  }

  // Each code's label on the side of its node away from the middle of all
  // nodes: labels all above their nodes cover each other where nodes sit
  // close together, and outer labels then point away from the edges.
  function labelSides(nx, ny) {
    var cx = 0, cy = 0;
    for (var i = 0; i < P; i++) { cx += nx[i] / P; cy += ny[i] / P; }
    return nx.map(function (x, i) {
      var dx = x - cx, dy = ny[i] - cy;
      if (Math.abs(dy) >= Math.abs(dx)) return dy >= 0 ? "top center" : "bottom center";
      return dx > 0 ? "middle right" : "middle left";
    });
  }

  function networkFigure(w, title, colorOf, marks) {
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
    order.sort(function (a, b) { return Math.abs(w[a]) - Math.abs(w[b]); });
    var edges = {}, edgeKeys = [], mid = {x: [], y: [], k: [], text: [], color: [], angle: []};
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
      var rel = Math.abs(w[k]) / wmax, col = colorOf(w[k]);
      var level = Math.max(0, Math.min(LEVELS, Math.round(rel * rel * LEVELS)));
      var key = col + " " + level;
      if (!edges[key]) { edges[key] = {color: col, level: level, x: [], y: []}; edgeKeys.push(key); }
      // Segments of one trace are separated by a gap.
      edges[key].x.push(x0, x1, null);
      edges[key].y.push(y0, y1, null);
      nodeW[a] += Math.abs(w[k]); nodeW[b] += Math.abs(w[k]);
      mid.x.push((x0 + x1) / 2); mid.y.push((y0 + y1) / 2); mid.k.push(k); mid.color.push(col);
      mid.text.push(esc(D.connections[k]) + ": weight " + w[k].toPrecision(4));
      mid.angle.push(-Math.atan2(y1 - y0, x1 - x0) * 180 / Math.PI);
    });
    // Weak edges first, so strong ones are drawn on top.
    edgeKeys.sort(function (a, b) { return edges[a].level - edges[b].level; });
    var traces = edgeKeys.map(function (key) {
      var e = edges[key], st = edgeStyle(e.level);
      return {type: "scatter", mode: "lines", x: e.x, y: e.y, hoverinfo: "skip", showlegend: false,
              opacity: st[1], line: {color: e.color, width: st[0]}, connectgaps: false};
    });
    traces.push({type: "scatter", mode: "markers", name: "connections (click for lines)", x: mid.x, y: mid.y,
                 customdata: mid.k, text: mid.text, hovertemplate: "%{text}<extra></extra>",
                 marker: {size: 9, color: mid.color, opacity: 0.6, symbol: D.directed ? "triangle-right" : "diamond",
                          angle: D.directed ? mid.angle : 0, line: {color: "white", width: 1}},
                 meta: "connections"});
    var nmax = Math.max.apply(null, nodeW) || 1;
    traces.push({type: "scatter", mode: "markers+text", name: "codes", x: nx, y: ny, meta: "codes",
                 text: D.codes.map(esc), textposition: labelSides(nx, ny), hovertemplate: "%{text}<extra></extra>",
                 marker: {color: "#222222", size: nodeW.map(function (v) { return 8 + 16 * v / nmax; }),
                          line: {color: "white", width: 1}}});
    (marks || []).forEach(function (m) {
      traces.push({type: "scatter", mode: "markers", name: esc(m.name), x: [m.x], y: [m.y],
                   hovertemplate: esc(m.name) + "<br>%{x:.4f}, %{y:.4f}<extra></extra>",
                   marker: {symbol: m.symbol, size: 13, color: m.color, line: {color: "black", width: 1}}});
    });
    var layout = Object.assign({}, layoutBase, {
      title: Object.assign({text: title}, titleBase),
      xaxis: {title: {text: esc(D.axis_labels[0])}, zeroline: true, zerolinecolor: "#dddddd", gridcolor: "#f0f0f0"},
      yaxis: {title: {text: esc(D.axis_labels[1])}, zeroline: true, zerolinecolor: "#dddddd", gridcolor: "#f0f0f0",
              scaleanchor: "x"}
    });
    return {data: traces, layout: layout};
  }

  var config = {responsive: true, displaylogo: false};
  var contexts = {};  // plot id -> whose network it shows (for excerpts)
  window.reportPanelMs = {};  // plot id -> when it was first drawn

  // Plotly sizes a plot from its container when drawn; every container is in
  // place before the first drawing, so none is laid out at a passing width.
  function draw(id, fig) {
    var gd = document.getElementById(id);
    return Plotly.react(gd, fig.data, fig.layout, config).then(function () {
      if (!gd.hasAttribute("data-drawn")) {
        // Plotly gives a plot its event methods when it first draws it.
        if (contexts[id]) onConnectionClick(gd);
        window.reportPanelMs[id] = performance.now();
        gd.setAttribute("data-drawn", "1");
      }
      return gd;
    });
  }

  // Panels below the first screen are drawn when they first come into view.
  var lazy = {};
  var observer = "IntersectionObserver" in window ? new IntersectionObserver(function (entries) {
    entries.forEach(function (en) {
      if (!en.isIntersecting || !lazy[en.target.id]) return;
      var make = lazy[en.target.id];
      delete lazy[en.target.id];
      observer.unobserve(en.target);
      draw(en.target.id, make()).catch(failed);
    });
  }) : null;

  function drawWhenShown(id, make) {
    if (!observer) return draw(id, make());
    lazy[id] = make;
    observer.observe(document.getElementById(id));
  }

  function failed(err) {
    document.body.setAttribute("data-error", String(err));
    throw err;
  }

  function onConnectionClick(gd) {
    gd.on("plotly_click", function (ev) {
      var pt = ev && ev.points && ev.points[0];
      if (!pt || !pt.data || pt.data.meta !== "connections") return;
      showExcerpts(contexts[gd.id], pt.customdata);
    });
  }

  // ---- unit networks ----
  var upts = D.plots ? unpack(D.unit_points) : null;
  var ucen = D.plots ? unpack(D.unit_centroids) : null;

  function showUnit(u) {
    var w = Array.prototype.slice.call(unpack(D.line_weights, u * K, K));
    var fig = networkFigure(w, "Network of unit " + esc(D.units[u]), function () { return "#444444"; }, [
      {name: "unit point", x: upts[2 * u], y: upts[2 * u + 1], color: "#ffbf00", symbol: "square"},
      {name: "unit centroid", x: ucen[2 * u], y: ucen[2 * u + 1], color: "#000000", symbol: "cross"}
    ]);
    contexts["plot-unit"] = {units: [u], label: "unit " + D.units[u]};
    var gd = document.getElementById("plot-unit");
    gd.setAttribute("data-unit", D.units[u]);
    return draw("plot-unit", fig);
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
        return networkFigure(D.group_networks[gi], "Mean network of group " + esc(g),
          function () { return D.group_colors[gi]; },
          [{name: "mean point of " + g, x: D.group_means[gi][0], y: D.group_means[gi][1],
            color: D.group_colors[gi], symbol: "square"}]);
      });
    });
    var a = D.contrast[0], b = D.contrast[1];
    contexts["plot-difference"] = {units: unitsOfGroups([a, b]), label: "groups " + D.groups[a] + " and " + D.groups[b]};
    drawWhenShown("plot-difference", function () {
      var diff = D.group_networks[a].map(function (v, k) { return v - D.group_networks[b][k]; });
      return networkFigure(diff, "Difference of mean networks: " + esc(D.groups[a]) + " \u2212 " + esc(D.groups[b]),
        function (v) { return v > 0 ? D.group_colors[a] : D.group_colors[b]; },
        [a, b].map(function (g) {
          return {name: "mean point of " + D.groups[g], x: D.group_means[g][0], y: D.group_means[g][1],
                  color: D.group_colors[g], symbol: "square"};
        }));
    });
  }

  // The unit traces of the points plot hold only their style: coordinates
  // and labels come from the unit arrays.
  function pointsFigure() {
    var fig = D.figures.points;
    D.point_units.forEach(function (units, t) {
      var tr = fig.data[t];
      tr.x = new Float64Array(units.length);
      tr.y = new Float64Array(units.length);
      tr.text = new Array(units.length);
      units.forEach(function (u, i) { tr.x[i] = upts[2 * u]; tr.y[i] = upts[2 * u + 1]; tr.text[i] = esc(D.units[u]); });
    });
    return fig;
  }

  function start() {
    if (!D.plots) {
      document.getElementById("model").appendChild(el("p", "hint", "Plots need two axes; this model has one."));
      return [];
    }
    var pts = document.getElementById("plot-points");
    if (D.groups.length) groupPlots();
    if (D.figures.trajectories) {
      drawWhenShown("plot-trajectories", function () { return D.figures.trajectories; });
    } else {
      document.getElementById("plot-trajectories").remove();
    }
    var points = draw("plot-points", pointsFigure()).then(function () {
      pts.on("plotly_click", function (ev) {
        var pt = ev && ev.points && ev.points[0];
        if (!pt || pt.curveNumber >= D.point_units.length) return;
        showUnit(D.point_units[pt.curveNumber][pt.pointIndex]).catch(failed);
      });
    });
    return [points, showUnit(0)];
  }

  // Interactive once the points and the unit network are drawn and answer
  // clicks; the other panels draw as they come into view.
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
