// A minimal page: shows the settings record and the latest import progress event.
const status = document.getElementById('status');
const config = document.getElementById('config');
const event = document.getElementById('event');

window.quillane.listen('import_progress', (p) => {
  event.textContent = `${p.phase}: ${p.message} (${p.current}/${p.total})`;
});

window.quillane.invoke('get_config', {}).then(
  (value) => {
    status.textContent = 'Settings:';
    config.textContent = JSON.stringify(value, null, 2);
  },
  (error) => {
    status.textContent = `Could not load the settings: ${error}`;
  },
);
