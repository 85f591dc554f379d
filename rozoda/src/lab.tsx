import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { serverOrigin } from './desktop';
import './styles.css';

function Lab() {
  return (
    <main className="lab">
      <h1>Testing lab</h1>
      <p>
        Desktop server: <code>{serverOrigin()}</code>
      </p>
    </main>
  );
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Lab />
  </StrictMode>,
);
