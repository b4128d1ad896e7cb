// Terminal output as coloured text. Shell blocks print lines, colours (SGR sequences) and now and
// then a carriage return that redraws a progress line; that is what this renders. Cursor motion
// and screen modes are dropped, not drawn: a full-screen program does not belong in a block.
'use strict';

class AnsiRenderer {
  constructor(container, maxLines = 5000) {
    this.el = container;
    this.maxLines = maxLines;
    this.pending = '';          // an escape sequence or CR split between writes
    this.reset();
    this.newLine();
  }

  reset() {
    this.fg = null; this.bg = null;
    this.bold = false; this.dim = false; this.italic = false; this.underline = false;
    this.inverse = false;
  }

  newLine() {
    this.line = document.createElement('div');
    this.line.className = 'term-line';
    this.el.appendChild(this.line);
    while (this.el.childElementCount > this.maxLines) this.el.removeChild(this.el.firstChild);
  }

  // A line of the renderer's own (a header, the done message), outside the program's output.
  note(text, cls) {
    if (this.line.childNodes.length) this.newLine();
    const span = document.createElement('span');
    span.className = cls || 'term-note';
    span.textContent = text;
    this.line.appendChild(span);
    this.newLine();
    this.scroll();
  }

  write(chunk) {
    let s = this.pending + chunk;
    this.pending = '';
    let text = '';
    const flush = () => {
      if (text) this.emit(text);
      text = '';
    };
    for (let i = 0; i < s.length; i++) {
      const c = s[i];
      if (c === '\x1b') {
        const end = this.sequenceEnd(s, i);
        if (end < 0) { flush(); this.pending = s.slice(i); break; }
        flush();
        const seq = s.slice(i, end + 1);
        if (seq[1] === '[' && seq[seq.length - 1] === 'm') this.sgr(seq.slice(2, -1));
        i = end;
      } else if (c === '\n') {
        flush();
        this.newLine();
      } else if (c === '\r') {
        if (i + 1 === s.length) { flush(); this.pending = '\r'; break; }
        if (s[i + 1] === '\n') continue;
        flush();
        this.line.replaceChildren();  // the line is drawn again
      } else if (c === '\b') {
        flush();
        this.backspace();
      } else if (c < ' ' && c !== '\t') {
        // bell and other controls: nothing to draw
      } else {
        text += c;
      }
    }
    flush();
    this.scroll();
  }

  // Index of the last character of the escape sequence starting at `i`, or -1 when incomplete.
  sequenceEnd(s, i) {
    if (i + 1 >= s.length) return -1;
    const kind = s[i + 1];
    if (kind === '[') {
      for (let j = i + 2; j < s.length; j++) {
        const code = s.charCodeAt(j);
        if (code >= 0x40 && code <= 0x7e) return j;
      }
      return -1;
    }
    if (kind === ']') {  // operating system command: up to BEL or ESC backslash
      for (let j = i + 2; j < s.length; j++) {
        if (s[j] === '\x07') return j;
        if (s[j] === '\x1b' && j + 1 < s.length && s[j + 1] === '\\') return j + 1;
      }
      return -1;
    }
    return i + 1;  // a two-character sequence
  }

  sgr(params) {
    const p = params === '' ? [0] : params.split(/[;:]/).map((x) => (x === '' ? 0 : Number(x)));
    for (let i = 0; i < p.length; i++) {
      const n = p[i];
      if (n === 0) this.reset();
      else if (n === 1) this.bold = true;
      else if (n === 2) this.dim = true;
      else if (n === 3) this.italic = true;
      else if (n === 4) this.underline = true;
      else if (n === 7) this.inverse = true;
      else if (n === 22) { this.bold = false; this.dim = false; }
      else if (n === 23) this.italic = false;
      else if (n === 24) this.underline = false;
      else if (n === 27) this.inverse = false;
      else if (n >= 30 && n <= 37) this.fg = n - 30;
      else if (n >= 90 && n <= 97) this.fg = n - 90 + 8;
      else if (n === 39) this.fg = null;
      else if (n >= 40 && n <= 47) this.bg = n - 40;
      else if (n >= 100 && n <= 107) this.bg = n - 100 + 8;
      else if (n === 49) this.bg = null;
      else if (n === 38 || n === 48) {
        let colour = null;
        if (p[i + 1] === 5 && i + 2 < p.length) { colour = p[i + 2]; i += 2; }
        else if (p[i + 1] === 2 && i + 4 < p.length) {
          colour = `rgb(${p[i + 2]},${p[i + 3]},${p[i + 4]})`; i += 4;
        }
        if (n === 38) this.fg = colour; else this.bg = colour;
      }
    }
  }

  static colourOf(c) {
    if (typeof c === 'string') return c;
    if (c < 16) return null;  // a class does these
    if (c < 232) {
      const v = [0, 95, 135, 175, 215, 255];
      const i = c - 16;
      return `rgb(${v[Math.floor(i / 36)]},${v[Math.floor(i / 6) % 6]},${v[i % 6]})`;
    }
    const g = 8 + (c - 232) * 10;
    return `rgb(${g},${g},${g})`;
  }

  emit(text) {
    const span = document.createElement('span');
    span.textContent = text;
    let fg = this.fg, bg = this.bg;
    if (this.inverse) { [fg, bg] = [bg === null ? 'inv-fg' : bg, fg === null ? 'inv-bg' : fg]; }
    const classes = [];
    if (typeof fg === 'number' && fg < 16) classes.push(`fg${fg}`);
    else if (fg === 'inv-fg') classes.push('fg-inverse');
    else if (fg !== null) span.style.color = AnsiRenderer.colourOf(fg);
    if (typeof bg === 'number' && bg < 16) classes.push(`bg${bg}`);
    else if (bg === 'inv-bg') classes.push('bg-inverse');
    else if (bg !== null) span.style.backgroundColor = AnsiRenderer.colourOf(bg);
    if (this.bold) classes.push('bold');
    if (this.dim) classes.push('dim');
    if (this.italic) classes.push('italic');
    if (this.underline) classes.push('underline');
    if (classes.length) span.className = classes.join(' ');
    this.line.appendChild(span);
  }

  backspace() {
    const last = this.line.lastChild;
    if (!last) return;
    last.textContent = last.textContent.slice(0, -1);
    if (!last.textContent) this.line.removeChild(last);
  }

  scroll() {
    this.el.scrollTop = this.el.scrollHeight;
  }

  // All text, lines joined with "\n" (for tests and copying).
  text() {
    return Array.from(this.el.children, (l) => l.textContent).join('\n');
  }
}

if (typeof module !== 'undefined') module.exports = { AnsiRenderer };
