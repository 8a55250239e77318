// SPDX-License-Identifier: GPL-2.0
// kyra panel's page: renders the snapshots the panel streams (server-sent
// events) and posts the changes asked for, with the panel's token.
"use strict";

const TOKEN = document.querySelector('meta[name="kyra-token"]').content;
const PLOT_SECONDS = 10;
const COLOURS = ["#2157c5", "#d9480f", "#2b8a3e", "#c2255c", "#7048e8", "#0b7285", "#e67700", "#495057",
	"#4dabf7", "#ff8787", "#69db7c", "#f783ac", "#b197fc", "#66d9e8", "#ffd43b", "#adb5bd"];

const $ = (id) => document.getElementById(id);

// What the tests and a curious user can read: the newest snapshot, how
// many arrived, the plot's redraws.
window.kyra = { state: null, updates: 0, rate: 0, frames: 0, history: [] };

function post(path, fields) {
	return fetch(path, {
		method: "POST",
		headers: { "X-Kyra-Token": TOKEN, "Content-Type": "application/x-www-form-urlencoded" },
		body: new URLSearchParams(fields),
	}).then(async (r) => {
		const text = (await r.text()).trim();
		showError(r.ok ? "" : text);
		return r.ok;
	}, (e) => showError(String(e)));
}

function showError(text) {
	$("error").textContent = text;
}

// ---- analogue inputs ---------------------------------------------------

// One row per channel number, a pair of columns (volts, code) per converter.
let adcLayout = "";

function buildAdc(s) {
	const adcs = [...new Set(s.adc.channels.map((c) => c.name.split(".")[0]))];
	const numbers = [...new Set(s.adc.channels.map((c) => c.name.split(".")[1]))];
	const table = $("adc");
	table.tHead.rows[0].innerHTML = "<th>ch</th>" + adcs.map((a) => `<th>${a} volts</th><th>code</th>`).join("");
	const body = table.tBodies[0];
	body.textContent = "";
	for (const n of numbers) {
		const row = body.insertRow();
		row.insertCell().textContent = n;
		for (const a of adcs) {
			const v = row.insertCell(), code = row.insertCell();
			v.id = `adc-${a}.${n}`;
			v.className = "v";
			code.id = `adc-${a}.${n}-code`;
			code.className = "code";
		}
	}
	const legend = $("legend");
	legend.textContent = "";
	s.adc.channels.forEach((c, i) => {
		const key = document.createElement("span");
		key.style.setProperty("--c", COLOURS[i % COLOURS.length]);
		key.textContent = c.name;
		legend.appendChild(key);
	});
}

function renderAdc(s) {
	const layout = s.adc.channels.map((c) => c.name).join();
	if (layout !== adcLayout) {
		buildAdc(s);
		adcLayout = layout;
	}
	for (const c of s.adc.channels) {
		const v = $("adc-" + c.name);
		v.textContent = c.v === null ? "\u2013" : c.v.toFixed(4) + " V";
		v.dataset.volts = c.v === null ? "" : c.v;
		$("adc-" + c.name + "-code").textContent = c.v === null ? "" : c.code;
	}
	$("adc-source").textContent = s.adc.source === "scan" ?
		`scan, ${s.adc.rate} a second` + (s.adc.lost > 0 ? `, ${s.adc.lost} lost` : "") :
		"polled (the timer is the page's)";
	if (document.activeElement !== $("adc-range"))
		$("adc-range").value = s.adc.range;
}

const ADC_SPANS = { "pm10": [-10, 10], "pm5": [-5, 5], "pm2.5": [-2.5, 2.5], "0-10": [0, 10] };

function drawPlot() {
	const canvas = $("plot"), g = canvas.getContext("2d");
	const w = canvas.width, h = canvas.height, left = 44, bottom = 22, top = 8, right = 8;
	const hist = window.kyra.history, s = window.kyra.state;
	g.clearRect(0, 0, w, h);
	const [lo, hi] = ADC_SPANS[s && s.adc ? s.adc.range : "pm10"];
	const now = hist.length ? hist[hist.length - 1].t : 0;
	const x = (t) => left + (w - left - right) * (1 - (now - t) / PLOT_SECONDS);
	const y = (v) => top + (h - top - bottom) * (hi - v) / (hi - lo);
	g.font = "11px system-ui, sans-serif";
	g.strokeStyle = "#e5e7eb";
	g.fillStyle = "#6b7280";
	g.lineWidth = 1;
	for (let i = 0; i <= 4; i++) {
		const v = lo + (hi - lo) * i / 4, yy = Math.round(y(v)) + 0.5;
		g.beginPath(); g.moveTo(left, yy); g.lineTo(w - right, yy); g.stroke();
		g.textAlign = "right"; g.fillText(v + " V", left - 4, yy + 4);
	}
	for (let i = 0; i <= PLOT_SECONDS; i += 2) {
		const xx = Math.round(left + (w - left - right) * i / PLOT_SECONDS) + 0.5;
		g.beginPath(); g.moveTo(xx, top); g.lineTo(xx, h - bottom); g.stroke();
		g.textAlign = "center"; g.fillText((i - PLOT_SECONDS) + " s", xx, h - 6);
	}
	if (!hist.length)
		return;
	const n = hist[hist.length - 1].v.length;
	g.lineWidth = 1.6;
	for (let c = 0; c < n; c++) {
		g.strokeStyle = COLOURS[c % COLOURS.length];
		g.beginPath();
		let pen = false;
		for (const p of hist) {
			if (p.v[c] === null) { pen = false; continue; }	// a conversion that did not complete
			const yy = y(Math.min(hi, Math.max(lo, p.v[c])));
			if (pen) g.lineTo(x(p.t), yy); else g.moveTo(x(p.t), yy);
			pen = true;
		}
		g.stroke();
	}
	window.kyra.frames++;
}

// ---- analogue outputs ----------------------------------------------------

let dacBuilt = false;
const dacSending = {};	// channel -> the newest value waiting to be sent

function sendDac(ch, volts) {
	// One request at a time per channel; a slider's later values replace
	// the one waiting.
	if (dacSending[ch] !== undefined) {
		dacSending[ch] = volts;
		return;
	}
	dacSending[ch] = volts;
	const next = () => {
		const v = dacSending[ch];
		post("api/dac", { channel: ch, volts: v }).finally(() => {
			if (dacSending[ch] !== v) next(); else delete dacSending[ch];
		});
	};
	next();
}

function buildDac(s) {
	const box = $("dac");
	box.textContent = "";
	s.dac.channels.forEach((c) => {
		const row = document.createElement("div");
		row.className = "dac-row" + (c.fitted ? "" : " unfitted");
		row.innerHTML = `<label for="dac-slider-${c.ch}">DAC ${c.ch}</label>` +
			`<input type="range" id="dac-slider-${c.ch}">` +
			`<input type="number" id="dac-field-${c.ch}" step="0.001">` +
			`<span class="now" id="dac-now-${c.ch}">not set</span>`;
		box.appendChild(row);
		const slider = row.querySelector("input[type=range]"), field = row.querySelector("input[type=number]");
		slider.disabled = field.disabled = !c.fitted;
		slider.addEventListener("input", () => { field.value = slider.value; sendDac(c.ch, slider.value); });
		field.addEventListener("change", () => {
			if (field.value === "" || !Number.isFinite(Number(field.value)))
				return;	// emptied or half typed: nothing to send
			slider.value = field.value;
			sendDac(c.ch, field.value);
		});
	});
	dacBuilt = true;
}

function renderDac(s) {
	if (!dacBuilt)
		buildDac(s);
	s.dac.channels.forEach((c) => {
		const slider = $("dac-slider-" + c.ch), field = $("dac-field-" + c.ch);
		for (const el of [slider, field]) {
			el.min = s.dac.low; el.max = s.dac.high;
		}
		slider.step = 0.01;
		const busy = document.activeElement === slider || document.activeElement === field ||
			dacSending[c.ch] !== undefined;
		if (c.v !== undefined) {
			$("dac-now-" + c.ch).textContent = c.v.toFixed(3) + " V";
			if (!busy) { slider.value = c.v; field.value = c.v.toFixed(3); }
		} else if (!busy && field.value === "") {
			slider.value = 0;
		}
	});
	if (document.activeElement !== $("dac-range"))
		$("dac-range").value = s.dac.range;
}

// ---- digital lines -----------------------------------------------------

let linesKinds = "";

function buildLines(s) {
	const box = $("lines");
	box.textContent = "";
	for (let i = 0; i < 64; i++) {
		const k = s.lines.kind[i], n = i + 1;
		const el = document.createElement(k === "o" ? "button" : "div");
		el.id = "line-" + n;
		el.className = "line " + (k === "o" ? "out" : k === "i" ? "in" : "none");
		el.innerHTML = `<span class="n">${n}</span>` + (k === "i" ? '<span class="lamp"></span>' : "");
		if (k === "o") {
			el.type = "button";
			el.title = "output " + n + ": click to switch";
			el.addEventListener("click", () => {
				const high = el.classList.contains("high");
				post("api/line", { line: n, level: high ? 0 : 1 });
			});
		} else {
			el.title = (k === "i" ? "input " : "line ") + n;
		}
		box.appendChild(el);
	}
	linesKinds = s.lines.kind;
}

function renderLines(s) {
	if (linesKinds !== s.lines.kind)
		buildLines(s);
	for (let i = 0; i < 64; i++) {
		const el = $("line-" + (i + 1)), k = s.lines.kind[i];
		if (k === "i") {
			el.classList.toggle("high", s.lines.in[i] === "1");
		} else if (k === "o") {
			el.classList.toggle("high", s.lines.out[i] === "1");
			el.classList.toggle("unknown", s.lines.out[i] === "?");
		}
	}
}

// ---- timer ---------------------------------------------------------------

function renderTimer(s) {
	const t = s.timer;
	$("timer-set").textContent = t.hz > 0 ? t.hz.toFixed(2) + " Hz" : "stopped";
	$("irq-rate").textContent = t.hz > 0 ? t.irq_rate.toFixed(1) + " a second" : "\u2013";
	$("timer-count").textContent = t.hz > 0 ? t.count : "\u2013";
	$("irq-via").textContent = t.via || "\u2013";
}

// ---- the whole page ------------------------------------------------------

function renderIdentity(s) {
	$("node").textContent = s.node;
	const dl = $("identity");
	dl.textContent = "";
	const add = (k, v) => {
		const dt = document.createElement("dt"), dd = document.createElement("dd");
		dt.textContent = k; dd.textContent = v;
		dl.append(dt, dd);
	};
	if (s.identity) {
		add("serial", String(s.identity.serial).padStart(6, "0"));
		add("id", s.identity.id_word);
		add("ports", s.identity.bridge_port + " / " + s.identity.board_port);
		add("irq", s.identity.irq);
		add("ADC", s.identity.adc_config);
		add("DAC", s.identity.dac_config);
	}
	add("kyra", s.version);
}

function setEnabled(on) {
	document.querySelectorAll("main input, main select, main button").forEach((el) => {
		if (!el.closest(".unfitted")) el.disabled = !on;
	});
}

let lastIdentity = "";

function render(s) {
	window.kyra.state = s;
	const state = $("state");
	state.textContent = s.open ? "open" : s.held ? "held by another process" : "no board";
	state.className = "pill " + (s.open ? "open" : s.held ? "held" : "closed");
	const banner = $("banner");
	banner.hidden = s.open;
	banner.textContent = s.open ? "" : s.status;
	const ident = JSON.stringify([s.node, s.identity, s.version]);
	if (ident !== lastIdentity) { renderIdentity(s); lastIdentity = ident; }
	if (!s.open) {
		setEnabled(false);
		return;
	}
	renderAdc(s);
	renderDac(s);
	renderLines(s);
	renderTimer(s);
	setEnabled(true);
	// Every scan since the last snapshot (one point when polled).
	const hist = window.kyra.history;
	for (const p of s.adc.points)
		hist.push({ t: p[0], v: p.slice(1) });
	const newest = hist.length ? hist[hist.length - 1].t : 0;
	let old = 0;
	while (old < hist.length && hist[old].t < newest - PLOT_SECONDS) old++;
	if (old) hist.splice(0, old);
}

let drawPending = false;
const arrivals = [];

function connect() {
	const events = new EventSource("events?token=" + encodeURIComponent(TOKEN));
	events.onmessage = (e) => {
		const s = JSON.parse(e.data);
		render(s);
		const now = performance.now();
		arrivals.push(now);
		while (arrivals.length && arrivals[0] < now - 5000) arrivals.shift();
		window.kyra.updates++;
		window.kyra.rate = arrivals.length > 1 ? (arrivals.length - 1) * 1000 / (now - arrivals[0]) : 0;
		$("updates").textContent = window.kyra.updates + " updates, " + window.kyra.rate.toFixed(1) + " a second";
		if (!drawPending) {
			drawPending = true;
			requestAnimationFrame(() => { drawPending = false; drawPlot(); });
		}
	};
	events.onerror = () => {
		$("state").textContent = "reconnecting";
		$("state").className = "pill closed";
	};
}

document.addEventListener("DOMContentLoaded", () => {
	$("adc-range").addEventListener("change", (e) => post("api/adc-range", { range: e.target.value }));
	$("dac-range").addEventListener("change", (e) => post("api/dac-range", { range: e.target.value }));
	$("timer-form").addEventListener("submit", (e) => {
		e.preventDefault();
		post("api/timer", { hz: $("timer-hz").value });
	});
	$("timer-stop").addEventListener("click", () => post("api/timer", { hz: 0 }));
	drawPlot();
	connect();
});
