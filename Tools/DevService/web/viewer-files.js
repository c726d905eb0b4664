// File transfers on the viewer page: one row per transfer with a progress bar, its speed and
// its end sentence, and dropping a file on the remote screen to upload it.

function row(list, id) {
  let li = document.getElementById(`t-${id}`);
  if (!li) {
    li = document.createElement('li');
    li.id = `t-${id}`;
    const label = document.createElement('span');
    label.className = 'transfer-label';
    const bar = document.createElement('progress');
    bar.className = 'transfer-bar';
    bar.max = 1;
    bar.value = 0;
    const speed = document.createElement('span');
    speed.className = 'transfer-speed';
    li.append(label, bar, speed);
    list.append(li);
  }
  return li;
}

function formatSpeed(bytes, ms) {
  if (ms <= 0 || bytes <= 0) return '';
  const perSecond = (bytes / ms) * 1000;
  if (perSecond >= 1e6) return `${(perSecond / 1e6).toFixed(1)} MB/s`;
  return `${Math.round(perSecond / 1e3)} kB/s`;
}

// A transfer's row: its name and state, bytes done of the total, and the mean speed since `startedAt`.
export function showProgress(list, id, text, done, total, startedAt) {
  const li = row(list, id);
  li.querySelector('.transfer-label').textContent = text;
  const bar = li.querySelector('.transfer-bar');
  bar.hidden = false;
  bar.value = total > 0 ? Math.min(1, done / total) : 1;
  li.querySelector('.transfer-speed').textContent = startedAt ? formatSpeed(done, performance.now() - startedAt) : '';
  li.dataset.state = 'running';
}

// The end of a transfer: its sentence, the final speed when it moved bytes, and a save link
// for a download.
export function showEnd(list, id, sentence, { bytes = 0, startedAt = null, blobUrl = null, name = null, failed = false } = {}) {
  const li = row(list, id);
  li.querySelector('.transfer-label').textContent = sentence;
  const bar = li.querySelector('.transfer-bar');
  if (failed) bar.hidden = true;
  else bar.value = 1;
  li.querySelector('.transfer-speed').textContent = startedAt && !failed ? formatSpeed(bytes, performance.now() - startedAt) : '';
  li.dataset.state = failed ? 'failed' : 'done';
  li.querySelector('a')?.remove();
  if (blobUrl) {
    const a = document.createElement('a');
    a.href = blobUrl;
    a.download = name;
    a.textContent = 'Save';
    li.append(a);
  }
}

// Files dropped on `target` are uploaded one after another.
export function installDrop(target, uploadFile) {
  target.addEventListener('dragover', (e) => {
    if (!e.dataTransfer?.types?.includes('Files')) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    target.classList.add('dropping');
  });
  target.addEventListener('dragleave', () => target.classList.remove('dropping'));
  target.addEventListener('drop', async (e) => {
    target.classList.remove('dropping');
    const files = [...(e.dataTransfer?.files ?? [])];
    if (!files.length) return;
    e.preventDefault();
    for (const file of files) await uploadFile(file.name, new Uint8Array(await file.arrayBuffer()));
  });
}
