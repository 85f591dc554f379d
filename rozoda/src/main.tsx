import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { ReactFlowProvider } from '@xyflow/react';
import { App } from './App';
import './styles.css';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ReactFlowProvider>
      <App />
    </ReactFlowProvider>
  </StrictMode>,
);

// The first frame of the app is up: the start-up cover can go.
requestAnimationFrame(() => {
  document.getElementById('startup-cover')?.remove();
  document.documentElement.dataset.ready = 'true';
});
