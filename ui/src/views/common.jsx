// Small building blocks the screens share. Every text they get is drawn as
// text, never as markup.

// A group of buttons of which the one of the current value is marked.
export function Segmented({ label, options, value, onPick, testId }) {
  return (
    <div class="seg" role="group" aria-label={label} data-testid={testId}>
      {options.map(([optionValue, text]) => (
        <button
          type="button"
          class={optionValue === value ? "seg-btn active" : "seg-btn"}
          aria-pressed={optionValue === value}
          onClick={() => onPick(optionValue)}
        >
          {text}
        </button>
      ))}
    </div>
  );
}

export function Switch({ on, onFlip, label, testId }) {
  return (
    <button
      type="button"
      role="switch"
      class={on ? "switch on" : "switch"}
      aria-checked={on}
      aria-label={label}
      data-testid={testId}
      onClick={() => onFlip(!on)}
    >
      <span class="knob" />
    </button>
  );
}

// A toggle drawn as a chip, ticked while on.
export function Chip({ on, onFlip, label, testId }) {
  return (
    <button
      type="button"
      class={on ? "chip active" : "chip"}
      aria-pressed={on}
      data-testid={testId}
      onClick={() => onFlip(!on)}
    >
      {(on ? "✓ " : "") + label}
    </button>
  );
}

// A settings row: a title with its grey sub-line, and controls on the right.
export function Row({ title, sub, children, testId }) {
  return (
    <div class="row" data-testid={testId}>
      <div class="row-text">
        <div class="row-title">{title}</div>
        {sub}
      </div>
      <div class="row-controls">{children}</div>
    </div>
  );
}

// A core text (an error, a phone's message) shown as it came.
export function Note({ kind, text, testId }) {
  if (!text) return null;
  return (
    <p class={`note note-${kind}`} data-testid={testId} data-core-text>
      {text}
    </p>
  );
}

export function ProgressBar({ percent }) {
  const width = Math.min(100, Math.max(0, Number(percent) || 0));
  return (
    <div class="bar">
      <div class="bar-fill" style={{ width: `${width}%` }} />
    </div>
  );
}

// One number of a breakdown, with its label under it.
export function Figure({ value, label, tone, testId }) {
  return (
    <div class="figure" data-testid={testId}>
      <div class={tone ? `figure-value ${tone}` : "figure-value"}>{value}</div>
      <div class="figure-label">{label}</div>
    </div>
  );
}
