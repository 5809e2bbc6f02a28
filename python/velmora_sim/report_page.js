// Interactive charts of a velmora run, drawn on canvas from the data embedded in the page.
//
// Every chart shares one x axis of bar positions, so nights and weekends take no room
// and zooming one chart zooms all of them. Lines are reduced to at most four points per
// pixel column (first, lowest, highest, last of the bars in it), which draws the same
// picture as every bar would; trade markers are never reduced.
(function () {
  "use strict";
  var data = JSON.parse(document.getElementById("report-data").textContent);
  var times = decodeTimes(data.time);
  var n = times.length;
  var dayStarts = findDayStarts(times);
  var view = {a: 0, b: Math.max(1, n - 1)};
  var charts = [];
  var tip = document.getElementById("tooltip");
  var PAD = {left: 64, right: 16, top: 8, bottom: 24};

  // ------------------------------------------------------------ data decoding
  function decodeTimes(enc) {
    var out = new Float64Array(enc.d.length), acc = enc.t0;
    for (var i = 0; i < enc.d.length; i++) { acc += enc.d[i]; out[i] = acc; }
    return out;  // minutes since 1970-01-01 in the bars' own clock
  }

  function decodeDense(enc) {
    var d = enc.d, out = new Float64Array(d.length), scale = Math.pow(10, -enc.q), acc = 0;
    for (var i = 0; i < d.length; i++) {
      if (d[i] === null) { out[i] = NaN; } else { acc += d[i]; out[i] = acc * scale; }
    }
    return out;
  }

  function findDayStarts(t) {
    var starts = [], last = -1;
    for (var i = 0; i < t.length; i++) {
      var day = Math.floor(t[i] / 1440);
      if (day !== last) { starts.push(i); last = day; }
    }
    return starts;
  }

  function pad2(x) { return (x < 10 ? "0" : "") + x; }

  function dateText(m) {
    var d = new Date(m * 60000);
    return d.getUTCFullYear() + "-" + pad2(d.getUTCMonth() + 1) + "-" + pad2(d.getUTCDate());
  }

  function timeText(m) {
    var d = new Date(m * 60000);
    return dateText(m) + " " + pad2(d.getUTCHours()) + ":" + pad2(d.getUTCMinutes());
  }

  // ------------------------------------------------------------ series
  function Series(desc) {
    this.name = desc.name;
    this.color = desc.color;
    this.width = desc.width || 1;
    this.dash = desc.dash || [];
    this.fit = desc.fit === undefined ? 1 : desc.fit;  // 1: sets the y range, 2: only when near it
    this.area = !!desc.area;
    this.decimals = desc.decimals === undefined ? 2 : desc.decimals;
    this.visible = true;
    if (desc.values) {
      this.values = decodeDense(desc.values);
    } else {  // change points [[bar, value], ...]: the value holds until the next point
      this.at = desc.steps.map(function (p) { return p[0]; });
      this.level = desc.steps.map(function (p) { return p[1] === null ? NaN : p[1]; });
    }
  }

  Series.prototype.valueAt = function (i) {
    if (this.values) return this.values[i];
    var k = upperBound(this.at, i) - 1;
    return k >= 0 ? this.level[k] : NaN;
  };

  Series.prototype.range = function (a, b) {
    var lo = Infinity, hi = -Infinity, v, i;
    if (this.values) {
      for (i = a; i <= b; i++) { v = this.values[i]; if (v < lo) lo = v; if (v > hi) hi = v; }
    } else {
      v = this.valueAt(a); if (v === v) { lo = hi = v; }
      for (i = upperBound(this.at, a); i < this.at.length && this.at[i] <= b; i++) {
        v = this.level[i]; if (v < lo) lo = v; if (v > hi) hi = v;
      }
    }
    return [lo, hi];
  };

  function upperBound(sorted, x) {  // first position whose value is > x
    var lo = 0, hi = sorted.length;
    while (lo < hi) { var mid = (lo + hi) >> 1; if (sorted[mid] <= x) lo = mid + 1; else hi = mid; }
    return lo;
  }

  // ------------------------------------------------------------ a chart
  function Chart(desc, box) {
    this.desc = desc;
    this.series = desc.series.map(function (s) { return new Series(s); });
    this.markers = desc.markers || [];
    this.markerBars = this.markers.map(function (m) { return m.i; });
    this.canvas = box.querySelector("canvas.plot");
    this.ctx = this.canvas.getContext("2d");
    this.height = desc.height || 260;
    this.zero = !!desc.zero;
    this.percent = !!desc.percent;
    this.drawn = 0;
    this.hoverBar = null;  // the bar under the pointer, marked on every chart
    this.legend(box.querySelector(".legend"));
    this.listen();
  }

  Chart.prototype.legend = function (holder) {
    var self = this;
    this.series.forEach(function (s) {
      var item = document.createElement("span");
      item.className = "item";
      item.innerHTML = "<i></i>";
      item.firstChild.style.borderTop = "3px " + (s.dash.length ? "dashed " : "solid ") + s.color;
      item.appendChild(document.createTextNode(s.name));
      item.title = "click to show or hide";
      item.addEventListener("click", function () {
        s.visible = !s.visible;
        item.classList.toggle("off", !s.visible);
        self.draw();
      });
      holder.appendChild(item);
    });
    (this.desc.marker_kinds || []).forEach(function (k) {
      var item = document.createElement("span");
      item.className = "item";
      var c = document.createElement("canvas");
      c.width = c.height = 14;
      shape(c.getContext("2d"), k.shape, 7, 7, 5, k.color);
      item.appendChild(c);
      item.appendChild(document.createTextNode(k.name + " (" + k.count + ")"));
      holder.appendChild(item);
    });
  };

  Chart.prototype.resize = function () {
    var ratio = window.devicePixelRatio || 1;
    var width = this.canvas.parentNode.clientWidth || 900;
    this.width = width;
    this.canvas.style.width = width + "px";
    this.canvas.style.height = this.height + "px";
    this.canvas.width = Math.round(width * ratio);
    this.canvas.height = Math.round(this.height * ratio);
    this.ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  };

  Chart.prototype.plotWidth = function () { return this.width - PAD.left - PAD.right; };

  Chart.prototype.xOf = function (i) {
    return PAD.left + (i - view.a) / Math.max(1e-9, view.b - view.a) * this.plotWidth();
  };

  Chart.prototype.barAt = function (x) {
    return view.a + (x - PAD.left) / this.plotWidth() * (view.b - view.a);
  };

  Chart.prototype.yOf = function (v) {
    var h = this.height - PAD.top - PAD.bottom;
    return PAD.top + (this.hi - v) / (this.hi - this.lo) * h;
  };

  Chart.prototype.fitY = function (a, b) {
    var lo = Infinity, hi = -Infinity, near = [];
    this.series.forEach(function (s) {
      if (!s.visible) return;
      var r = s.range(a, b);
      if (s.fit === 1) { lo = Math.min(lo, r[0]); hi = Math.max(hi, r[1]); } else if (s.fit === 2) near.push(r);
    });
    this.markers.forEach(function (m) { if (m.i >= a && m.i <= b) { lo = Math.min(lo, m.v); hi = Math.max(hi, m.v); } });
    if (lo === Infinity) { lo = 0; hi = 1; }
    var span = hi - lo || Math.abs(hi) * 0.02 || 1;
    near.forEach(function (r) {  // limits far from the price would flatten it
      if (r[0] > lo - span * 0.5 && r[0] < hi + span * 0.5) lo = Math.min(lo, r[0]);
      if (r[1] > lo - span * 0.5 && r[1] < hi + span * 0.5) hi = Math.max(hi, r[1]);
    });
    if (this.zero) { lo = Math.min(lo, 0); hi = Math.max(hi, 0); }
    span = hi - lo || Math.abs(hi) * 0.02 || 1;
    this.lo = lo - span * 0.06;
    this.hi = hi + span * 0.06;
  };

  Chart.prototype.draw = function () {
    var ctx = this.ctx, a = Math.max(0, Math.floor(view.a)), b = Math.min(n - 1, Math.ceil(view.b));
    ctx.clearRect(0, 0, this.width, this.height);
    this.fitY(a, b);
    this.drawn = this.denseDrawn = 0;
    this.axes(ctx);
    ctx.save();
    ctx.beginPath();
    ctx.rect(PAD.left, PAD.top, this.plotWidth(), this.height - PAD.top - PAD.bottom);
    ctx.clip();
    for (var k = 0; k < this.series.length; k++) {
      var s = this.series[k];
      if (!s.visible) continue;
      ctx.strokeStyle = s.color;
      ctx.lineWidth = s.width;
      ctx.setLineDash(s.dash);
      ctx.beginPath();
      if (s.values) this.denseDrawn += this.traceDense(ctx, s, a, b); else this.drawn += this.traceSteps(ctx, s, a, b);
      ctx.stroke();
      if (s.area) this.fillArea(ctx, s, a, b);
    }
    ctx.setLineDash([]);
    this.drawMarkers(ctx, a, b);
    if (this.hoverBar !== null) this.crosshair(ctx, this.hoverBar);
    ctx.restore();
    this.drawn += this.denseDrawn;
    this.canvas.setAttribute("data-drawn", this.drawn);  // points and markers drawn, for those who check
    this.canvas.setAttribute("data-dense", this.denseDrawn);
    this.canvas.setAttribute("data-markers", this.markersDrawn);
  };

  Chart.prototype.crosshair = function (ctx, i) {
    var x = this.xOf(i);
    ctx.strokeStyle = "rgba(0,0,0,0.4)";
    ctx.lineWidth = 1;
    ctx.setLineDash([3, 3]);
    ctx.beginPath(); ctx.moveTo(x, PAD.top); ctx.lineTo(x, this.height - PAD.bottom); ctx.stroke();
    ctx.setLineDash([]);
  };

  // Lines: every bar when there is room, else first/lowest/highest/last per pixel column.
  Chart.prototype.traceDense = function (ctx, s, a, b) {
    var values = s.values, self = this, count = 0, pen = false;
    function to(i, v) {
      if (v !== v) { pen = false; return; }
      var x = self.xOf(i), y = self.yOf(v);
      if (pen) ctx.lineTo(x, y); else ctx.moveTo(x, y);
      pen = true;
      count++;
    }
    var from = Math.max(0, a - 1), upto = Math.min(n - 1, b + 1);
    var perPixel = (upto - from) / Math.max(1, this.plotWidth());
    if (perPixel <= 2) {
      for (var i = from; i <= upto; i++) to(i, values[i]);
      return count;
    }
    var column = -1, first, last, lo, hi, iLo, iHi, iFirst, iLast;
    function flush() {
      if (column < 0) return;
      to(iFirst, first);
      if (iLo < iHi) { to(iLo, lo); to(iHi, hi); } else if (iHi < iLo) { to(iHi, hi); to(iLo, lo); }
      to(iLast, last);
    }
    for (var j = from; j <= upto; j++) {
      var v = values[j], c = Math.floor(this.xOf(j));
      if (c !== column || v !== v) {
        flush();
        column = v !== v ? -1 : c;
        if (v !== v) { to(j, NaN); continue; }
        first = last = lo = hi = v; iFirst = iLast = iLo = iHi = j;
        continue;
      }
      last = v; iLast = j;
      if (v < lo) { lo = v; iLo = j; }
      if (v > hi) { hi = v; iHi = j; }
    }
    flush();
    return count;
  };

  Chart.prototype.traceSteps = function (ctx, s, a, b) {
    var count = 0, pen = false, self = this, start = Math.max(0, upperBound(s.at, a) - 1);
    var right = Math.min(n - 1, b + 1);
    for (var k = start; k < s.at.length && s.at[k] <= right; k++) {
      var v = s.level[k], until = k + 1 < s.at.length ? Math.min(s.at[k + 1], right) : right;
      if (v !== v) { pen = false; continue; }
      var y = self.yOf(v), x0 = self.xOf(Math.max(s.at[k], a - 1)), x1 = self.xOf(until);
      if (pen) ctx.lineTo(x0, y); else ctx.moveTo(x0, y);
      ctx.lineTo(x1, y);
      pen = k + 1 < s.at.length && s.at[k + 1] <= right;
      count += 2;
    }
    return count;
  };

  Chart.prototype.fillArea = function (ctx, s, a, b) {
    var base = this.yOf(0);
    ctx.lineTo(this.xOf(Math.min(n - 1, b + 1)), base);
    ctx.lineTo(this.xOf(Math.max(0, a - 1)), base);
    ctx.closePath();
    ctx.globalAlpha = 0.3;
    ctx.fillStyle = s.color;
    ctx.fill();
    ctx.globalAlpha = 1;
  };

  Chart.prototype.drawMarkers = function (ctx, a, b) {
    var first = upperBound(this.markerBars, a - 1);
    this.markersDrawn = 0;
    for (var k = first; k < this.markers.length && this.markers[k].i <= b; k++) {
      var m = this.markers[k];
      shape(ctx, m.shape, this.xOf(m.i), this.yOf(m.v), 5, m.color);
      this.markersDrawn++;
    }
  };

  function shape(ctx, kind, x, y, r, color) {
    ctx.beginPath();
    if (kind === "up") { ctx.moveTo(x, y - r); ctx.lineTo(x + r, y + r * 0.8); ctx.lineTo(x - r, y + r * 0.8); }
    else if (kind === "down") { ctx.moveTo(x, y + r); ctx.lineTo(x + r, y - r * 0.8); ctx.lineTo(x - r, y - r * 0.8); }
    else if (kind === "diamond") { ctx.moveTo(x, y - r); ctx.lineTo(x + r, y); ctx.lineTo(x, y + r); ctx.lineTo(x - r, y); }
    else if (kind === "cross") {
      var w = r * 0.35;
      ctx.moveTo(x - r, y - r + w); ctx.lineTo(x - r + w, y - r); ctx.lineTo(x, y - w); ctx.lineTo(x + r - w, y - r);
      ctx.lineTo(x + r, y - r + w); ctx.lineTo(x + w, y); ctx.lineTo(x + r, y + r - w); ctx.lineTo(x + r - w, y + r);
      ctx.lineTo(x, y + w); ctx.lineTo(x - r + w, y + r); ctx.lineTo(x - r, y + r - w); ctx.lineTo(x - w, y);
    }
    else { ctx.arc(x, y, r * 0.8, 0, 2 * Math.PI); }
    ctx.closePath();
    ctx.fillStyle = color;
    ctx.fill();
    ctx.lineWidth = 0.8;
    ctx.strokeStyle = "#000";
    ctx.stroke();
  }

  // ------------------------------------------------------------ axes
  Chart.prototype.axes = function (ctx) {
    var h = this.height - PAD.bottom, self = this;
    ctx.font = "11px sans-serif";
    ctx.fillStyle = "#555";
    ctx.strokeStyle = "#e6e6e6";
    ctx.lineWidth = 1;
    ctx.textAlign = "right";
    ctx.textBaseline = "middle";
    niceTicks(this.lo, this.hi, 5).forEach(function (v) {
      var y = Math.round(self.yOf(v)) + 0.5;
      ctx.beginPath(); ctx.moveTo(PAD.left, y); ctx.lineTo(self.width - PAD.right, y); ctx.stroke();
      ctx.fillText(self.yLabel(v), PAD.left - 6, y);
    });
    ctx.textAlign = "center";
    ctx.textBaseline = "top";
    xTicks(this.plotWidth()).forEach(function (t) {
      var x = Math.round(self.xOf(t.i)) + 0.5;
      ctx.beginPath(); ctx.moveTo(x, PAD.top); ctx.lineTo(x, h); ctx.stroke();
      var half = ctx.measureText(t.text).width / 2;  // a label at the right edge is kept inside
      ctx.fillText(t.text, Math.min(x, self.width - half - 2), h + 5);
    });
    ctx.strokeStyle = "#999";
    ctx.strokeRect(PAD.left + 0.5, PAD.top + 0.5, this.plotWidth(), h - PAD.top);
  };

  Chart.prototype.yLabel = function (v) {
    if (this.percent) return (v * 100).toFixed(Math.abs(this.hi - this.lo) < 0.05 ? 2 : 1) + "%";
    var span = Math.abs(this.hi - this.lo), digits = span < 0.1 ? 3 : span < 10 ? 2 : 0;
    return v.toLocaleString("en-US", {minimumFractionDigits: digits, maximumFractionDigits: digits});
  };

  function niceTicks(lo, hi, count) {
    var raw = (hi - lo) / count, mag = Math.pow(10, Math.floor(Math.log10(raw || 1))), step = mag;
    [1, 2, 2.5, 5, 10].some(function (f) { step = f * mag; return step >= raw; });
    var ticks = [];
    for (var v = Math.ceil(lo / step) * step; v <= hi; v += step) ticks.push(Math.abs(v) < step / 1e6 ? 0 : v);
    return ticks;
  }

  // Whole days when the view spans several, else round minutes within the day.
  function xTicks(width) {
    var a = Math.max(0, Math.ceil(view.a)), b = Math.min(n - 1, Math.floor(view.b)), room = Math.max(2, width / 110);
    var ticks = [];
    var lo = upperBound(dayStarts, a - 1), hi = upperBound(dayStarts, b);
    var days = hi - lo;
    if (days >= 2) {
      var every = Math.ceil(days / room);
      for (var k = lo; k < hi; k += every) ticks.push({i: dayStarts[k], text: dateText(times[dayStarts[k]])});
      return ticks;
    }
    var steps = [1, 5, 10, 15, 30, 60, 120, 240], span = b - a, step = 240;
    for (var s = 0; s < steps.length; s++) if (span / steps[s] <= room) { step = steps[s]; break; }
    for (var i = a; i <= b; i++) {
      var m = times[i];
      if (i === a || m % step === 0) ticks.push({i: i, text: (i === a ? dateText(m).slice(5) + " " : "") + timeText(m).slice(11)});
    }
    return ticks.filter(function (t, k) { return k === 0 || t.i - ticks[0].i >= span / room * 0.6; });
  }

  // ------------------------------------------------------------ interaction
  Chart.prototype.listen = function () {
    var self = this, c = this.canvas, drag = null;
    c.addEventListener("wheel", function (e) {
      e.preventDefault();
      var rect = c.getBoundingClientRect();
      zoom(self.barAt(e.clientX - rect.left), e.deltaY < 0 ? 0.8 : 1.25);
    }, {passive: false});
    c.addEventListener("mousedown", function (e) { drag = {x: e.clientX, a: view.a, b: view.b}; c.style.cursor = "grabbing"; });
    window.addEventListener("mouseup", function () { drag = null; c.style.cursor = ""; });
    c.addEventListener("mousemove", function (e) {
      if (drag) {
        var shift = (drag.x - e.clientX) / self.plotWidth() * (drag.b - drag.a);
        setView(drag.a + shift, drag.b + shift);
        return;
      }
      var rect = c.getBoundingClientRect();
      self.hover(e.clientX - rect.left, e.clientY - rect.top, e.pageX, e.pageY);
    });
    c.addEventListener("mouseleave", function () {
      tip.style.display = "none";
      charts.forEach(function (other) { other.hoverBar = null; });
      redraw();
    });
    c.addEventListener("dblclick", function () { setView(0, n - 1); });
  };

  Chart.prototype.hover = function (x, y, pageX, pageY) {
    if (x < PAD.left || x > this.width - PAD.right) { tip.style.display = "none"; return; }
    var i = Math.max(0, Math.min(n - 1, Math.round(this.barAt(x))));
    var lines = ["<b>" + timeText(times[i]) + "</b>"];
    this.series.forEach(function (s) {
      var v = s.valueAt(i);
      if (s.visible && v === v) lines.push(s.name + ": " + format(v, s.decimals, this.percent));
    }, this);
    this.nearMarkers(x, y).forEach(function (m) { lines.push("<span class='trade'>" + m.text + "</span>"); });
    charts.forEach(function (c) { c.hoverBar = i; });
    redraw();
    tip.innerHTML = lines.join("<br>");
    tip.style.display = "block";
    tip.style.left = Math.min(pageX + 14, document.documentElement.scrollWidth - tip.offsetWidth - 8) + "px";
    tip.style.top = (pageY + 14) + "px";
  };

  // Trades drawn within a few pixels of the pointer, nearest first.
  Chart.prototype.nearMarkers = function (x, y) {
    var lo = this.barAt(x - 7), hi = this.barAt(x + 7), found = [];
    for (var k = upperBound(this.markerBars, lo - 1); k < this.markers.length && this.markers[k].i <= hi; k++) {
      var m = this.markers[k], d = Math.abs(this.xOf(m.i) - x) + Math.abs(this.yOf(m.v) - y) / 4;
      found.push({d: d, m: m});
    }
    found.sort(function (p, q) { return p.d - q.d; });
    return found.slice(0, 6).map(function (p) { return p.m; });
  };

  function format(v, decimals, percent) {
    if (percent) return (v * 100).toFixed(2) + "%";
    return v.toLocaleString("en-US", {minimumFractionDigits: decimals, maximumFractionDigits: decimals});
  }

  function zoom(center, factor) {
    var a = center - (center - view.a) * factor, b = center + (view.b - center) * factor;
    setView(a, b);
  }

  function setView(a, b) {
    var span = Math.min(Math.max(b - a, Math.min(20, n - 1)), Math.max(1, n - 1));
    if (a < 0) a = 0;
    if (a + span > n - 1) a = Math.max(0, n - 1 - span);
    view.a = a;
    view.b = a + span;
    redraw();
  }

  var pending = false;
  function redraw() {
    charts.forEach(function (c) { c.draw(); });
  }

  function layout() {
    charts.forEach(function (c) { c.resize(); });
    redraw();
  }

  // ------------------------------------------------------------ long tables, a page at a time
  // desc: {id, head, rows: [[text, ...]], keys: [[sort value, ...]] (optional), numeric_from,
  //        class_column (a row's class, e.g. pos/neg), profit_column}
  function PagedTable(desc, holder) {
    this.desc = desc;
    this.items = desc.rows.map(function (row, k) { return {row: row, key: desc.keys ? desc.keys[k] : row}; });
    this.page = 0;
    this.size = desc.page_size || 100;
    this.sorted = {column: -1, down: false};
    holder.innerHTML = "<div class='pager'></div><div class='scroll'><table><thead></thead><tbody></tbody></table></div>";
    this.pager = holder.querySelector(".pager");
    this.body = holder.querySelector("tbody");
    var self = this, head = holder.querySelector("thead");
    head.innerHTML = "<tr>" + desc.head.map(function (h, k) {
      return "<th class='" + (k < desc.numeric_from ? "t" : "") + "' title='click to sort'>" + escapeHtml(h) + "</th>";
    }).join("") + "</tr>";
    head.querySelectorAll("th").forEach(function (th, k) {
      th.addEventListener("click", function () { self.sort(k); });
    });
    this.render();
  }

  PagedTable.prototype.sort = function (column) {
    var down = this.sorted.column === column ? !this.sorted.down : false;
    this.sorted = {column: column, down: down};
    this.items.sort(function (p, q) {
      var x = p.key[column], y = q.key[column];
      var c = typeof x === "number" && typeof y === "number" ? x - y : String(x).localeCompare(String(y));
      return down ? -c : c;
    });
    this.page = 0;
    this.render();
  };

  PagedTable.prototype.render = function () {
    var desc = this.desc, total = this.items.length, pages = Math.max(1, Math.ceil(total / this.size)), self = this;
    this.page = Math.max(0, Math.min(this.page, pages - 1));
    var from = this.page * this.size, slice = this.items.slice(from, from + this.size);
    this.body.innerHTML = slice.map(function (item) {
      var row = item.row;
      var cls = desc.class_column === undefined ? "" : row[desc.class_column];
      return "<tr class='" + (cls || "") + "'>" + row.slice(0, desc.head.length).map(function (v, k) {
        return "<td class='" + (k < desc.numeric_from ? "t" : "") + (desc.profit_column === k ? " p" : "") + "'>"
          + escapeHtml(v === null ? "" : String(v)) + "</td>";
      }).join("") + "</tr>";
    }).join("");
    if (pages === 1) { this.pager.textContent = total + (total === 1 ? " row" : " rows"); return; }
    this.pager.innerHTML = "<button data-go='-1'>&lt; earlier</button> rows " + (from + 1) + " to "
      + (from + slice.length) + " of " + total + " <button data-go='1'>later &gt;</button>";
    this.pager.querySelectorAll("button").forEach(function (b) {
      b.addEventListener("click", function () { self.page += +b.getAttribute("data-go"); self.render(); });
    });
  };

  function escapeHtml(text) {
    return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/'/g, "&#39;").replace(/"/g, "&quot;");
  }

  // ------------------------------------------------------------ start
  var tables = (data.tables || []).map(function (desc) {
    return new PagedTable(desc, document.getElementById(desc.id));
  });
  data.charts.forEach(function (desc) {
    var box = document.getElementById(desc.id);
    charts.push(new Chart(desc, box));
  });
  document.querySelectorAll("button[data-days]").forEach(function (button) {
    button.addEventListener("click", function () {
      var days = +button.getAttribute("data-days");
      if (!days || days >= dayStarts.length) { setView(0, n - 1); return; }
      setView(dayStarts[dayStarts.length - days], n - 1);
    });
  });
  window.addEventListener("resize", function () {
    if (pending) return;
    pending = true;
    window.requestAnimationFrame(function () { pending = false; layout(); });
  });
  layout();
  // For people and programs that look at the page: the charts, their view and drawing.
  window.velmoraReport = {charts: charts, tables: tables, view: view, setView: setView, times: times};
  document.body.setAttribute("data-charts-ready", charts.length);
})();
