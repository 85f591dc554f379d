import type { useUpdates } from './hooks';

// The update offer, its download and its failure; nothing while no update is under way.
export function UpdateDialog({ updates }: { updates: ReturnType<typeof useUpdates> }) {
  const { dialog } = updates;
  if (dialog.kind === 'idle') return null;
  return (
    <div className="modal-backdrop">
      <div className="modal" role="dialog" aria-label="Update">
        {dialog.kind === 'offer' && (
          <>
            <h2>Update available</h2>
            <p>Version {dialog.info.version} is available.</p>
            {dialog.info.notes && <pre className="notes">{dialog.info.notes}</pre>}
            <div className="modal-actions">
              <button type="button" onClick={updates.dismiss}>
                Later
              </button>
              <button type="button" className="primary" onClick={updates.install}>
                Install and restart
              </button>
            </div>
          </>
        )}
        {dialog.kind === 'downloading' && (
          <>
            <h2>Installing the update</h2>
            <progress max={dialog.total ?? undefined} value={dialog.total ? dialog.downloaded : undefined} />
            <p>
              {dialog.downloaded.toLocaleString()}
              {dialog.total ? ` of ${dialog.total.toLocaleString()}` : ''} bytes
            </p>
          </>
        )}
        {dialog.kind === 'failed' && (
          <>
            <h2>The update failed</h2>
            <pre className="error-text">{dialog.message}</pre>
            <div className="modal-actions">
              <button type="button" onClick={updates.dismiss}>
                Close
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
