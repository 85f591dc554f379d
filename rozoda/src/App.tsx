import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import {
  Background,
  ControlButton,
  Controls,
  MiniMap,
  ReactFlow,
  MarkerType,
  applyEdgeChanges,
  applyNodeChanges,
  useNodesInitialized,
  useReactFlow,
  getViewportForBounds,
  type Connection,
  type Edge,
  type EdgeChange,
  type Node,
  type NodeChange,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import { inDesktop, localToken } from './desktop';
import { ResizeEdges, TitleBar } from './TitleBar';
import { describe, useRecorderNotices, useServerLog, useShownToDesktop, useUpdates, useWindowMode } from './shell/hooks';
import { useNotice } from './shell/notice';
import { useTheme } from './shell/theme';
import { installTips } from './shell/tips';
import { takeReloadNotice } from './shell/reloaded';
import * as api from './composer/api';
import { useAutosave } from './composer/useAutosave';
import { takeUnwritten } from './composer/autosave';
import { commitEdits } from './composer/commitPoint';
import {
  fromDocument,
  isPipeline,
  suggestFlowId,
  toDocument,
  type CanvasEdge,
  type CanvasNode,
  type FlowMeta,
  type NodeData,
} from './flow/document';
import { checkDocument, modelPick, modelPicksOf, type Problem } from './flow/check';
import { History } from './flow/history';
import * as edit from './flow/edit';
import { DecorContext, nodeTypes, type NodeDecor } from './canvas/nodes';
import { Inspector, type ToolChoice } from './Inspector';
import { nodeStatus } from './run/reducer';
import { refusalModels, RunTabs } from './run/RunView';
import { RunBar } from './run/RunBar';
import { recentProjects } from './run/recentProjects';
import { refusedFlowKey, useFlowRun } from './run/useFlowRun';
import { useShortcuts } from './canvas/useShortcuts';
import { useMinimapPan } from './canvas/minimapPan';
import { PanelRail, type PanelName } from './shell/PanelRail';
import { UpdateDialog } from './shell/UpdateDialog';
import { SaveDialog, useAsk } from './dialogs';
import { Palette, FlowsList } from './Sidebar';
import { VitalsPanel } from './vitals/VitalsPanel';
import { RecorderPanel } from './recorder/RecorderPanel';
import { ImageEditorPanel } from './imageEditor/ImageEditorPanel';
import { isBindingFailure, unknownKindNote, type ModelSources } from './models';
import { useRecorder } from './recorder/useRecorder';
import { clampRunHeight, fitPadding, followResize, glides, loadLayout, MINIMAP_SIZE, saveLayout, showsMinimap, type Layout, type Size, type View } from './shell/layout';
import { RunSplitter } from './run/RunSplitter';

type Graph = edit.Graph;

interface Snapshot {
  graph: Graph;
  meta: FlowMeta;
}

const NEW_META: FlowMeta = { id: '', name: 'Untitled flow', description: '' };
const EMPTY_GRAPH: Graph = { nodes: [], edges: [] };
// Props of the canvas that never change: one object each, so a run's many updates do not make the
// canvas look at them again.
const EDGE_OPTIONS = { markerEnd: { type: MarkerType.ArrowClosed } };
const PRO_OPTIONS = { hideAttribution: true };
const FIRST_VIEWPORT = { x: 20, y: 0, zoom: 1 };
const MULTI_SELECT = ['Control', 'Meta'];
const MINIMAP_STYLE = { width: MINIMAP_SIZE.width, height: MINIMAP_SIZE.height };
const MIN_ZOOM = 0.2;
// The least zoom a fit goes to: a flow drawn across more than the canvas shows at it is beyond
// any use anyway.
const LEAST_FIT_ZOOM = 0.001;

// The id a flow runs and remembers its conversations under: the one it was saved as, else one
// made from its name.
const flowIdOf = (savedId: string | null, meta: FlowMeta) => savedId ?? (suggestFlowId(meta.name) || 'flow');

// The agent a run refuses to start for want of a model: the first one, as the desktop meets them.
const firstUnmodelled = (g: Graph) => g.nodes.find((n) => n.type === 'agent' && !modelPick(n.data as Record<string, unknown>));

const stripSelection = (g: Graph): Graph => ({
  nodes: g.nodes.map(({ selected: _s, ...n }) => n as CanvasNode),
  edges: g.edges.map(({ selected: _s, ...e }) => e as CanvasEdge),
});

export function App() {
  const mode = useWindowMode();
  const log = useServerLog();
  const recording = useRecorder();
  const updates = useUpdates();
  const [theme, toggleTheme] = useTheme();
  const flow = useReactFlow();
  const [ask, askView] = useAsk();
  useEffect(() => installTips(), []);

  // The drawing and the flow it belongs to. In the desktop the canvas starts empty and gets the
  // flow it restores (or the starter flow) once: nodes drawn and then replaced would be measured
  // twice, and the first view would show the wrong flow.
  const [graph, setGraph] = useState<Graph>(() => (inDesktop() ? EMPTY_GRAPH : edit.starterGraph()));
  const [meta, setMeta] = useState<FlowMeta>(NEW_META);
  const [savedId, setSavedId] = useState<string | null>(null);
  const [dirty, setDirty] = useState(false);
  const [restored, setRestored] = useState(false);
  const [notice, setNotice] = useNotice();
  useRecorderNotices(setNotice);
  // The side panel opened from the rail; closing it unmounts it, which stops what it polls.
  const [panel, setPanel] = useState<PanelName | null>(null);
  // The image editor stays mounted once opened, hidden while another panel shows, so its picture
  // and undo steps are kept; only its own close (which asks before dropping edits) ends it.
  const [editorKept, setEditorKept] = useState(false);
  useEffect(() => {
    if (panel === 'image') setEditorKept(true);
  }, [panel]);

  // The room of the window: the run area's height and what is folded, kept across restarts.
  const [layout, setLayout] = useState<Layout>(() => loadLayout(localStorage));
  useEffect(() => saveLayout(localStorage, layout), [layout]);
  const [windowHeight, setWindowHeight] = useState(() => window.innerHeight);
  useEffect(() => {
    const onResize = () => setWindowHeight(window.innerHeight);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  const canvasRef = useRef<HTMLElement>(null);
  const [canvasSize, setCanvasSize] = useState<Size>({ width: 0, height: 0 });
  useEffect(() => {
    const el = canvasRef.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    // Measured in the next frame, so what the new size changes is laid out after this round of
    // observations, not within it.
    let frame = 0;
    const observer = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => setCanvasSize({ width: el.clientWidth, height: el.clientHeight }));
    });
    observer.observe(el);
    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
    };
  }, []);
  const minimapShown = showsMinimap(canvasSize);
  // The minimap is named for assistive technology on its picture, not by a label drawn into it.
  useEffect(() => {
    if (minimapShown) canvasRef.current?.querySelector('.react-flow__minimap svg')?.setAttribute('aria-label', 'Minimap');
  }, [minimapShown]);
  const [saving, setSaving] = useState(false);
  const [saveDialog, setSaveDialog] = useState(false);
  const graphRef = useRef(graph);
  graphRef.current = graph;
  const metaRef = useRef(meta);
  metaRef.current = meta;
  const savedIdRef = useRef(savedId);
  savedIdRef.current = savedId;
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;
  const history = useRef(new History<Snapshot>());

  // Palette and saved flows.
  const [groups, setGroups] = useState<api.ComponentGroup[]>([]);
  // Null until the desktop's list has been read: until then the list says nothing, rather than
  // that there are no saved flows.
  const [flows, setFlows] = useState<api.FlowEnvelope[] | null>(() => (inDesktop() ? null : []));
  const refreshFlows = useCallback(() => {
    if (!inDesktop()) return;
    api
      .listFlows()
      .then(setFlows)
      .catch((e) => {
        setFlows((f) => f ?? []);
        setNotice(`Could not list the saved flows: ${describe(e)}`);
      });
  }, []);

  const tools: ToolChoice[] = useMemo(
    () =>
      groups
        .flatMap((g) => g.components)
        .filter((c) => c.nodeType === 'tool' && c.toolId)
        .map((c) => ({ id: c.toolId!, name: c.name })),
    [groups],
  );

  // The user's model files, asked when an agent is edited or a run could not bind its models: they
  // are read afresh each time, as a run reads them.
  const [modelSources, setModelSources] = useState<ModelSources | null>(null);
  const refreshModelSources = useCallback(() => {
    if (!inDesktop()) return;
    api
      .modelSources()
      .then(setModelSources)
      .catch(() => setModelSources(null));
  }, []);

  // What a run works on.
  const [input, setInput] = useState('');
  const [project, setProject] = useState<string>(() => recentProjects()[0] ?? '');

  // Fits the whole flow into the canvas, clear of the zoom buttons and the minimap. The view a fit
  // gave is kept, so a change of the canvas's size can tell it from one the user chose.
  // The first view was not chosen by the user either: it is fitted when the canvas changes size.
  const fitted = useRef<View | 'fitting'>(FIRST_VIEWPORT);
  // The wheel's least zoom: lowered to that of a fit that needed less.
  const [leastZoom, setLeastZoom] = useState(MIN_ZOOM);
  const fitZoom = useRef(1);
  const fits = useRef(0);
  const fit = useCallback(
    function fitNow(duration: number, maxZoom: number, tries = 10) {
      const nodes = flow.getNodes();
      const el = canvasRef.current;
      if (nodes.length === 0 || !el || el.clientWidth === 0 || el.clientHeight === 0) return;
      // Nodes just drawn are measured in the next frames; their size is part of the fit.
      if (nodes.some((n) => !n.measured?.width) && tries > 0) {
        requestAnimationFrame(() => fitNow(duration, maxZoom, tries - 1));
        return;
      }
      const bounds = flow.getNodesBounds(nodes);
      const canvas = { width: el.clientWidth, height: el.clientHeight };
      const padding = fitPadding(canvas, bounds, showsMinimap(canvas) ? MINIMAP_SIZE : null);
      // However far apart the nodes lie, all of them are shown: the fit may go below the zoom the
      // wheel stops at, and the wheel may then come back from there.
      const view = getViewportForBounds(bounds, canvas.width, canvas.height, LEAST_FIT_ZOOM, maxZoom, padding);
      if (view.zoom < MIN_ZOOM) setLeastZoom((z) => Math.min(z, view.zoom));
      // Until it has moved there, the view counts as fitted.
      const n = ++fits.current;
      fitted.current = 'fitting';
      fitZoom.current = maxZoom;
      // From far away the flow is shown at once: a glide across such a distance would pass
      // through zooms far below the canvas's least and show nothing on its way.
      const glide = duration > 0 && glides(flow.getViewport(), view, canvas);
      void flow.setViewport(view, { duration: glide ? duration : 0 }).then(() => {
        if (fits.current === n) fitted.current = view;
      });
    },
    [flow],
  );
  // The flow stays in view when the canvas changes size.
  const shownSize = useRef<Size>({ width: 0, height: 0 });
  useEffect(() => {
    const before = shownSize.current;
    shownSize.current = canvasSize;
    const next = followResize(before, canvasSize, flow.getViewport(), fitted.current);
    if (next === 'refit') fit(0, fitZoom.current);
    else if (next) void flow.setViewport(next);
  }, [canvasSize, flow, fit]);

  // A flow just put on the canvas is fitted once its nodes are drawn and measured (their sizes and
  // handles are part of the fit and of every wire), not after a guessed delay. Until the first
  // such fit the canvas shows no nodes, so a start never shows the flow unfitted and then jumps.
  const pendingFit = useRef<{ duration: number; maxZoom: number } | null>(null);
  const [fitAsked, setFitAsked] = useState(0);
  const [viewShown, setViewShown] = useState(false);
  const fitWhenDrawn = useCallback(
    (duration: number, maxZoom: number) => {
      const want = { duration, maxZoom };
      pendingFit.current = want;
      setFitAsked((n) => n + 1);
      // A node that is never measured (one drawn with no size) must not keep the flow hidden: after
      // a while it is fitted with what is measured by then.
      window.setTimeout(() => {
        if (pendingFit.current !== want) return;
        pendingFit.current = null;
        fit(duration, maxZoom, 10);
        setViewShown(true);
      }, 3000);
    },
    [fit],
  );
  const nodesInitialized = useNodesInitialized();
  useEffect(() => {
    const want = pendingFit.current;
    if (!want) return;
    // The canvas's store takes the nodes in its own effects, which run before this one.
    const drawn = graphRef.current.nodes.every((n) => {
      if (n.hidden) return true;
      const internal = flow.getInternalNode(n.id);
      return !!internal?.measured.width && !!internal.measured.height && internal.internals.handleBounds !== undefined;
    });
    if (!drawn) return;
    pendingFit.current = null;
    fit(want.duration, want.maxZoom, 0);
    setViewShown(true);
  }, [fitAsked, nodesInitialized, graph, flow, fit]);

  const flowId = flowIdOf(savedId, meta);
  const document_ = useMemo(() => toDocument({ ...meta, id: flowId }, graph.nodes, graph.edges), [meta, flowId, graph]);
  // The flow as an action reads it: with what is being typed in a field, handed over first.
  const readFlow = useCallback(() => {
    commitEdits();
    const m = metaRef.current;
    return toDocument({ ...m, id: flowIdOf(savedIdRef.current, m) }, graphRef.current.nodes, graphRef.current.edges);
  }, []);
  const { run, now, live, startRun, stopRun, reset: resetRun } = useFlowRun(readFlow, input, project, setNotice);
  useAutosave(document_, savedId, dirty, input, restored, setNotice);

  // Start-up: tokens, palette, flows, and the canvas as it was left. Once: a second restore would
  // put the desktop's older copy over what the page kept when it last went away.
  const startedUp = useRef(false);
  // A first start (or one whose canvas could not be read) shows the starter flow in the first
  // view, which leaves room right of the trigger for what the user draws next.
  const startFresh = useCallback(() => {
    setGraph(edit.starterGraph());
    setViewShown(true);
  }, []);
  useEffect(() => {
    if (startedUp.current) return;
    startedUp.current = true;
    void localToken();
    // A page loaded again after its predecessor ended says so, the window having gone blank.
    const reloaded = takeReloadNotice();
    if (reloaded !== null) setNotice(reloaded);
    if (!inDesktop()) {
      setRestored(true);
      setViewShown(true);
      return;
    }
    api
      .listComponents()
      .then(setGroups)
      .catch((e) => setNotice(`Could not load the palette: ${describe(e)}`));
    refreshFlows();
    // The model files are read at once too: an agent whose provider kind is none of the user's
    // is marked on the canvas from the start.
    refreshModelSources();
    api
      .getAutosave()
      // What the page could not write before it last went away is newer than the desktop's copy.
      .then((doc) => (takeUnwritten(localStorage) as typeof doc) ?? doc)
      .then((doc) => {
        if (doc && Array.isArray(doc.nodes)) {
          const drawn = fromDocument(doc);
          const editor = (doc.editor ?? {}) as { flowId?: unknown; dirty?: unknown };
          const id = typeof editor.flowId === 'string' ? editor.flowId : null;
          setGraph({ nodes: drawn.nodes, edges: drawn.edges });
          setMeta({ ...drawn.meta, id: id ?? '' });
          setSavedId(id);
          setDirty(editor.dirty === true);
          // The run's input is kept with the canvas; a canvas kept before it was has none.
          if (typeof (editor as { input?: unknown }).input === 'string') setInput((editor as { input: string }).input);
          fitWhenDrawn(0, 1);
        } else {
          startFresh();
        }
      })
      .catch((e) => {
        startFresh();
        setNotice(`Could not restore the last canvas: ${describe(e)}`);
      })
      .finally(() => setRestored(true));
  }, [refreshFlows, refreshModelSources, fitWhenDrawn, startFresh]);

  // The desktop takes input once the restored flow is drawn: a click or a key before would act on
  // an empty drawing (a run of nothing, a save over the saved flow) when the page got to it.
  const takesInput = useShownToDesktop(!inDesktop() || (restored && viewShown));
  // The composer is usable once its palette is there, the last canvas is back and the desktop
  // takes input; measured by the UI benchmark.
  useEffect(() => {
    if (!restored || !viewShown || !takesInput || (inDesktop() && groups.length === 0)) return;
    if (document.documentElement.dataset.interactive === 'true') return;
    requestAnimationFrame(() => {
      document.documentElement.dataset.interactive = 'true';
      performance.mark('composer-interactive');
    });
  }, [restored, viewShown, takesInput, groups]);

  // Edits.
  const commit = useCallback((next: Graph, nextMeta?: FlowMeta) => {
    history.current.record({ graph: stripSelection(graphRef.current), meta: metaRef.current });
    // Later edits in the same moment build on this one.
    graphRef.current = next;
    setGraph(next);
    if (nextMeta) {
      metaRef.current = nextMeta;
      setMeta(nextMeta);
    }
    setDirty(true);
  }, []);

  // Undo and redo hand the history the drawing as it is now and show what it gives back.
  const travel = useCallback((step: 'undo' | 'redo') => {
    const to = history.current[step]({ graph: stripSelection(graphRef.current), meta: metaRef.current });
    if (!to) return;
    setGraph(to.graph);
    setMeta(to.meta);
    setDirty(true);
  }, []);
  const undo = useCallback(() => travel('undo'), [travel]);
  const redo = useCallback(() => travel('redo'), [travel]);

  const onNodesChange = useCallback((changes: NodeChange[]) => {
    const kept = changes.filter((c) => c.type !== 'remove');
    if (kept.length === 0) return;
    setGraph((g) => ({ ...g, nodes: applyNodeChanges(kept, g.nodes as unknown as Node[]) as unknown as CanvasNode[] }));
  }, []);
  const onEdgesChange = useCallback((changes: EdgeChange[]) => {
    const kept = changes.filter((c) => c.type !== 'remove');
    if (kept.length === 0) return;
    setGraph((g) => ({ ...g, edges: applyEdgeChanges(kept, g.edges as unknown as Edge[]) as unknown as CanvasEdge[] }));
  }, []);
  const onConnect = useCallback(
    (c: Connection) => {
      const next = edit.connect(graphRef.current, c);
      if (next !== graphRef.current) commit(next);
    },
    [commit],
  );
  const isValidConnection = useCallback((c: Connection | Edge) => edit.canConnect(graphRef.current, c), []);
  const dragStart = useRef<Snapshot | null>(null);
  const onNodeDragStart = useCallback(() => {
    dragStart.current = { graph: stripSelection(graphRef.current), meta: metaRef.current };
  }, []);
  const onNodeDragStop = useCallback((_e: unknown, _node: Node, dragged: Node[]) => {
    let g = graphRef.current;
    for (const n of dragged) g = edit.renest(g, n.id);
    if (dragStart.current) history.current.record(dragStart.current);
    dragStart.current = null;
    setGraph(g);
    setDirty(true);
  }, []);

  const selectedNodes = graph.nodes.filter((n) => n.selected);
  const selected = selectedNodes.length === 1 ? selectedNodes[0] : null;
  const editingAgent = selected?.type === 'agent' ? selected.id : null;
  useEffect(() => {
    if (editingAgent) refreshModelSources();
  }, [editingAgent, refreshModelSources]);
  const startError = run.startError;
  useEffect(() => {
    if (startError !== null) refreshModelSources();
  }, [startError, refreshModelSources]);
  const { picks, unmodelled: unmodelledName } = useMemo(() => modelPicksOf(document_), [document_]);
  // The advice for a refused run is about the flow that was refused.
  const refused = run.refused;
  const runModels = useMemo(
    () => refusalModels(refused, { picks, unmodelled: unmodelledName }, modelSources),
    [picks, modelSources, unmodelledName, refused],
  );
  // A refusal whose cause has been mended is shown as past: one for the models once they have
  // changed and every agent has a model of a provider the user has; any other once the flow or the
  // project has changed.
  const refusedFlow = run.refusedFlow;
  const refusalPast = useMemo(() => {
    if (startError === null) return false;
    if (isBindingFailure(startError))
      return runModels.changed === true && unmodelledName === null && picks.every((p) => unknownKindNote(p, modelSources) === null);
    return refusedFlow !== null && refusedFlow !== refusedFlowKey(document_, project);
  }, [startError, runModels, unmodelledName, picks, modelSources, refusedFlow, document_, project]);
  const runContext = useMemo(() => ({ ...runModels, past: refusalPast }), [runModels, refusalPast]);

  const deleteSelection = useCallback(() => {
    const g = graphRef.current;
    const nodes = g.nodes.filter((n) => n.selected).map((n) => n.id);
    const edges = g.edges.filter((e) => e.selected).map((e) => e.id);
    if (nodes.length === 0 && edges.length === 0) return;
    commit(edit.remove(g, nodes, edges));
  }, [commit]);

  // The part of the flow the canvas shows, in flow coordinates, less the edges where the zoom
  // buttons and the minimap lie over it.
  const visibleFlowBox = useCallback((): edit.Box => {
    const pane = canvasRef.current?.getBoundingClientRect();
    if (!pane || pane.width === 0 || pane.height === 0) return { x: 0, y: 0, width: 800, height: 500 };
    const bottom = showsMinimap({ width: pane.width, height: pane.height }) ? MINIMAP_SIZE.height + 30 : 56;
    const a = flow.screenToFlowPosition({ x: pane.left + 16, y: pane.top + 16 });
    const b = flow.screenToFlowPosition({ x: pane.right - 16, y: pane.bottom - bottom });
    return { x: a.x, y: a.y, width: Math.max(0, b.x - a.x), height: Math.max(0, b.y - a.y) };
  }, [flow]);

  // Brings the node `id` into the part of the canvas that shows, at the zoom it has, when it is not
  // wholly there already.
  const showNode = useCallback(
    (id: string) => {
      const internal = flow.getInternalNode(id);
      if (!internal) return;
      const at = internal.internals.positionAbsolute;
      const width = internal.measured.width ?? edit.newNodeSize(internal.type ?? 'agent').width;
      const height = internal.measured.height ?? edit.newNodeSize(internal.type ?? 'agent').height;
      const seen = visibleFlowBox();
      if (at.x >= seen.x && at.y >= seen.y && at.x + width <= seen.x + seen.width && at.y + height <= seen.y + seen.height) return;
      // The node goes to the middle of the part that shows, which lies off the canvas's middle by
      // the band the minimap or the zoom buttons take at its bottom.
      const pane = canvasRef.current?.getBoundingClientRect();
      const middle = pane ? flow.screenToFlowPosition({ x: pane.left + pane.width / 2, y: pane.top + pane.height / 2 }) : null;
      const shift = middle ? { x: middle.x - (seen.x + seen.width / 2), y: middle.y - (seen.y + seen.height / 2) } : { x: 0, y: 0 };
      void flow.setCenter(at.x + width / 2 + shift.x, at.y + height / 2 + shift.y, { zoom: flow.getViewport().zoom, duration: 200 });
    },
    [flow, visibleFlowBox],
  );

  // That refusal selects the agent, so the inspector shows the field to fill in, and brings it
  // into view.
  useEffect(() => {
    if (startError === null || !/^an agent node has no model selected$/.test(startError)) return;
    const g = graphRef.current;
    const missing = firstUnmodelled(g);
    if (!missing) return;
    setGraph({ nodes: g.nodes.map((n) => (n.selected === (n.id === missing.id) ? n : { ...n, selected: n.id === missing.id })), edges: g.edges });
    showNode(missing.id);
  }, [startError, showNode]);

  const placeAt = useCallback(
    (entry: api.ComponentEntry, clientX: number | null, clientY: number | null) => {
      const g = graphRef.current;
      let at: { x: number; y: number };
      let inView = true;
      if (clientX === null || clientY === null) {
        ({ at, inView } = edit.keyboardPlacement(g, visibleFlowBox(), entry.nodeType));
      } else {
        const p = flow.screenToFlowPosition({ x: clientX, y: clientY });
        at = { x: p.x - 20, y: p.y - 20 };
        // A tool dropped on an agent becomes one of its tools.
        const over = document.elementFromPoint(clientX, clientY)?.closest('.react-flow__node');
        const target = over ? g.nodes.find((n) => n.id === over.getAttribute('data-id')) : undefined;
        if (entry.nodeType === 'tool' && entry.toolId && target?.type === 'agent') {
          commit({ ...g, nodes: g.nodes.map((n) => (n.id === target.id ? edit.addTool(n, entry.toolId!) : n)) });
          return;
        }
      }
      const name = entry.nodeType === 'agent' ? `Agent ${g.nodes.filter((n) => n.type === 'agent').length + 1}` : entry.name;
      const { graph: next, id } = edit.addNode(g, entry.nodeType, name, at, entry.toolId);
      commit({ ...next, nodes: next.nodes.map((n) => ({ ...n, selected: n.id === id })) });
      // A node placed beside the drawing, out of view, is brought into view with the rest of the
      // drawing (not by sliding the view over to it, which would push the first nodes out), at no
      // larger zoom than the user had.
      if (!inView) requestAnimationFrame(() => fit(0, Math.max(MIN_ZOOM, flow.getViewport().zoom)));
    },
    [commit, flow, visibleFlowBox, fit],
  );

  // Inspector edits apply to the node as it is now, so two edits in quick succession both stay.
  const updateNodeData = useCallback(
    (id: string, change: (data: NodeData) => NodeData) => {
      const g = graphRef.current;
      commit({ ...g, nodes: g.nodes.map((n) => (n.id === id ? { ...n, data: change(n.data) } : n)) });
    },
    [commit],
  );

  const updateMeta = useCallback(
    (patch: Partial<FlowMeta>) => commit(graphRef.current, { ...metaRef.current, ...patch }),
    [commit],
  );
  const openSaveDialog = useCallback(() => {
    commitEdits();
    setSaveDialog(true);
  }, []);
  const foldInspector = useCallback(() => setLayout((l) => ({ ...l, inspectorFolded: true })), []);

  // Another flow in place of the one drawn. The canvas lets go of the drawn nodes first: a node of
  // the next flow under an id the drawn one has too (a flow's trigger is mostly "trigger-1") would
  // keep the element drawn for the old node but lose its measured size and handles, and its wires
  // would wait for a measure that an element of unchanged size never gets.
  const replaceGraph = useCallback((next: Graph) => {
    flushSync(() => setGraph(EMPTY_GRAPH));
    setGraph(next);
  }, []);

  // Flows: new, open, save, delete.
  const saveAs = useCallback(
    async (id: string, name: string | null = null) => {
      if (!inDesktop()) return;
      commitEdits();
      setSaving(true);
      try {
        const named = { ...metaRef.current, id, ...(name !== null ? { name } : {}) };
        const doc = toDocument(named, graphRef.current.nodes, graphRef.current.edges);
        await api.saveFlow(id, doc);
        setSavedId(id);
        setMeta((m) => ({ ...m, id, ...(name !== null ? { name } : {}) }));
        setDirty(false);
        setNotice(`Saved as "${id}".`);
        refreshFlows();
      } catch (e) {
        setNotice(`Saving failed: ${describe(e)}`);
      } finally {
        setSaving(false);
      }
    },
    [refreshFlows],
  );
  const save = useCallback(() => {
    commitEdits();
    const id = savedIdRef.current;
    if (id) void saveAs(id);
    else setSaveDialog(true);
  }, [saveAs]);

  // Unsaved changes are never dropped without asking.
  const leaveCurrent = useCallback(async (): Promise<boolean> => {
    commitEdits();
    if (!dirtyRef.current) return true;
    const choice = await ask(
      'Unsaved changes',
      <p>"{metaRef.current.name}" has changes that are not saved.</p>,
      [
        { label: 'Cancel', value: 'cancel' },
        { label: 'Discard changes', value: 'discard', danger: true },
        { label: 'Save', value: 'save', primary: true },
      ],
    );
    if (choice === 'save') {
      const id = savedIdRef.current;
      if (!id) {
        setSaveDialog(true);
        return false;
      }
      await saveAs(id);
      return true;
    }
    return choice === 'discard';
  }, [ask, saveAs]);

  const openFlow = useCallback(
    async (id: string) => {
      if (!(await leaveCurrent())) return;
      try {
        const doc = await api.getFlow(id);
        const drawn = fromDocument(doc);
        history.current.clear();
        replaceGraph({ nodes: drawn.nodes, edges: drawn.edges });
        setMeta({ ...drawn.meta, id });
        setSavedId(id);
        setDirty(false);
        resetRun();
        fitWhenDrawn(200, 1);
      } catch (e) {
        setNotice(`Could not open "${id}": ${describe(e)}`);
      }
    },
    [leaveCurrent, fitWhenDrawn, resetRun, replaceGraph],
  );

  const newFlow = useCallback(async () => {
    if (!(await leaveCurrent())) return;
    history.current.clear();
    replaceGraph(edit.starterGraph());
    setMeta(NEW_META);
    setSavedId(null);
    setDirty(false);
    resetRun();
    fitWhenDrawn(0, 1);
  }, [leaveCurrent, fitWhenDrawn, resetRun, replaceGraph]);

  const removeFlow = useCallback(
    async (envelope: api.FlowEnvelope) => {
      const choice = await ask(
        'Delete flow',
        <p>
          Delete "{envelope.name}" ({envelope.id})? Its file is removed; this cannot be undone.
        </p>,
        [
          { label: 'Cancel', value: 'cancel' },
          { label: 'Delete', value: 'delete', danger: true },
        ],
      );
      if (choice !== 'delete') return;
      try {
        await api.deleteFlow(envelope.id);
        if (envelope.id === savedId) {
          setSavedId(null);
          setDirty(true);
        }
        refreshFlows();
      } catch (e) {
        setNotice(`Could not delete "${envelope.id}": ${describe(e)}`);
      }
    },
    [ask, savedId, refreshFlows],
  );

  // Runs.
  // The document's own problems, with an agent's model whose provider kind the user does not have
  // (said at its field as it is typed, and on its node and in the flow's list once handed over).
  const everRun = run.phase !== 'idle';
  const problems = useMemo((): Problem[] => {
    const own = checkDocument(document_, project.trim() || null, everRun);
    const kinds: Problem[] = [];
    for (const n of document_.nodes) {
      if (n.type !== 'agent') continue;
      const pick = modelPick(n.data as Record<string, unknown>);
      const note = pick === null ? null : unknownKindNote(pick, modelSources);
      if (note !== null) kinds.push({ nodeId: n.id, field: 'modelKind', text: note });
    }
    return kinds.length === 0 ? own : [...own, ...kinds];
  }, [document_, project, everRun, modelSources]);

  const newConversation = useCallback(() => {
    commitEdits();
    api
      .newConversation(flowIdOf(savedIdRef.current, metaRef.current))
      .then(() => setNotice('The next run starts a new conversation.'))
      .catch((e) => setNotice(describe(e)));
  }, []);

  useMinimapPan(canvasRef, flow);

  // Nothing acts before the saved flow is on the canvas: a click or key before would act on an
  // empty drawing (a run of nothing, a save over the saved flow).
  const ready = !inDesktop() || (restored && viewShown);

  // Keyboard.
  useShortcuts({ save, startRun, stopRun, undo, redo, deleteSelection, fit, live, ready, ask }, graphRef, setGraph, commit, canvasRef);

  // How nodes look while a run is shown; rebuilt only when a node's state changes.
  const toolNames = useMemo(() => new Map(tools.map((t) => [t.id, t.name])), [tools]);
  const statusKey = graph.nodes.map((n) => `${n.id}:${nodeStatus(run, n.id) ?? ''}`).join('|');
  const problemKey = JSON.stringify(problems);
  const decor: NodeDecor = useMemo(
    () => {
      // Only what runs shows a run state: agents and pipelines.
      const runs = (kind: string) => kind === 'agent' || isPipeline(kind);
      const statuses = new Map(graph.nodes.map((n) => [n.id, runs(n.type) ? nodeStatus(run, n.id) : null]));
      const failures = new Map(Object.values(run.agents).filter((a) => a.error).map((a) => [a.nodeId, a.error!]));
      return {
        status: (id) => statuses.get(id) ?? null,
        problems: (id) => problems.filter((p) => p.nodeId === id).map((p) => p.text),
        toolName: (id) => toolNames.get(id) ?? id,
        failure: (id) => failures.get(id),
      };
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [statusKey, problemKey, toolNames],
  );

  const title = meta.name || 'Untitled flow';
  // Until the last canvas has been read, the page says nothing of a flow: not a name nor an empty
  // inspector that would look as if the saved work were gone.
  const loading = inDesktop() && !restored;
  useEffect(() => {
    document.title = loading ? 'Kestrova Rozoda' : `Kestrova Rozoda · ${title}${dirty ? ' ●' : ''}`;
  }, [title, dirty, loading]);

  return (
    <div className="frame">
      <ResizeEdges mode={mode} />
      <TitleBar
        mode={mode}
        flowName={loading ? null : title}
        dirty={dirty}
        theme={theme}
        onToggleTheme={toggleTheme}
        notice={notice}
        onDismissNotice={() => setNotice(null)}
      />
      <div className={`workspace${panel ? ' panel-open' : ''}${layout.inspectorFolded ? ' inspector-folded' : ''}`}>
        <PanelRail
          panel={panel}
          onToggle={(p) => {
            commitEdits();
            setPanel((open) => (open === p ? null : p));
          }}
        />
        {panel === 'vitals' && <VitalsPanel onClose={() => setPanel(null)} />}
        {panel === 'recorder' && <RecorderPanel project={project} recorder={recording} onClose={() => setPanel(null)} />}
        {editorKept && (
          <ImageEditorPanel
            shown={panel === 'image'}
            onReveal={() => setPanel('image')}
            onClose={() => {
              setEditorKept(false);
              setPanel((open) => (open === 'image' ? null : open));
            }}
          />
        )}
        <nav className="sidebar" aria-label="Flows and palette">
          <FlowsList
            flows={flows}
            current={savedId}
            dirty={dirty}
            saving={saving}
            ready={ready}
            onNew={newFlow}
            onOpen={openFlow}
            onSave={save}
            onSaveAs={openSaveDialog}
            onDelete={removeFlow}
          />
          <Palette groups={groups} ready={ready} onPlace={placeAt} />
        </nav>
        <main className={`canvas${viewShown ? '' : ' view-pending'}${ready ? '' : ' inert'}`} aria-label="Canvas" ref={canvasRef} tabIndex={-1}>
          <DecorContext.Provider value={decor}>
            <ReactFlow
              nodes={graph.nodes as unknown as Node[]}
              edges={graph.edges as unknown as Edge[]}
              nodeTypes={nodeTypes}
              onNodesChange={onNodesChange}
              onEdgesChange={onEdgesChange}
              onConnect={onConnect}
              isValidConnection={isValidConnection}
              onNodeDragStart={onNodeDragStart}
              onNodeDragStop={onNodeDragStop}
              deleteKeyCode={null}
              selectionKeyCode="Shift"
              multiSelectionKeyCode={MULTI_SELECT}
              defaultEdgeOptions={EDGE_OPTIONS}
              colorMode={theme}
              minZoom={leastZoom}
              maxZoom={2}
              defaultViewport={FIRST_VIEWPORT}
              proOptions={PRO_OPTIONS}
            >
              <Background gap={20} />
              <Controls position="bottom-left" orientation="horizontal" aria-label="Zoom" showFitView={false}>
                <ControlButton className="react-flow__controls-fitview" onClick={() => fit(200, 1.2)} disabled={!ready} title="Fit view (F)" aria-label="Fit view">
                  <svg viewBox="0 0 16 16" aria-hidden="true">
                    <path d="M1 5V1h4M11 1h4v4M15 11v4h-4M5 15H1v-4" fill="none" stroke="currentColor" strokeWidth="1.6" />
                  </svg>
                </ControlButton>
              </Controls>
              {/* Dragging in the minimap pans the view through useMinimapPan, not the minimap's own panning. */}
              {/* No label drawn into the minimap's picture: the engine would show it as a tooltip window of
                  its own over the buttons beside it (see shell/tips). */}
              {minimapShown && <MiniMap position="bottom-right" zoomable ariaLabel={null} style={MINIMAP_STYLE} />}
            </ReactFlow>
          </DecorContext.Provider>
        </main>
        {loading ? (
          <aside className="inspector" aria-label="Inspector" aria-busy="true" data-testid="inspector-loading" />
        ) : layout.inspectorFolded ? (
          <aside className="inspector folded" aria-label="Inspector">
            <button
              type="button"
              className="fold"
              data-testid="inspector-unfold"
              title="Show the inspector"
              aria-label="Show the inspector"
              onClick={() => setLayout((l) => ({ ...l, inspectorFolded: false }))}
            >
              ‹
            </button>
          </aside>
        ) : (
        <Inspector
          key={selected?.id ?? '(flow)'}
          onFold={foldInspector}
          modelSources={modelSources}
          node={selected}
          nodes={graph.nodes}
          meta={meta}
          problems={problems}
          tools={tools}
          onNodeData={updateNodeData}
          onMeta={updateMeta}
        />
        )}
      </div>
      <section
        className={`runarea${layout.runFolded ? ' folded' : ''}${panel === 'image' ? ' under-editor' : ''}`}
        aria-label="Run"
        style={layout.runFolded ? undefined : { height: `${clampRunHeight(layout.runHeight, windowHeight)}px` }}
      >
        <RunSplitter
          height={clampRunHeight(layout.runHeight, windowHeight)}
          folded={layout.runFolded}
          onHeight={(h) => setLayout((l) => ({ ...l, runFolded: false, runHeight: clampRunHeight(h, window.innerHeight) }))}
        />
        <RunBar
          run={run}
          now={now}
          live={live}
          ready={ready}
          refusalPast={refusalPast}
          input={input}
          onInput={setInput}
          project={project}
          onProject={setProject}
          onRun={() => void startRun()}
          onStop={stopRun}
          onNewConversation={newConversation}
        />
        <RunTabs
          run={run}
          now={now}
          log={log}
          models={runContext}
          folded={layout.runFolded}
          onFolded={(folded) => setLayout((l) => ({ ...l, runFolded: folded }))}
        />
      </section>
      {!inDesktop() && <div className="toast">Outside the desktop app: flows cannot be loaded, saved or run.</div>}
      {saveDialog && (
        <SaveDialog
          initialId={savedId ?? suggestFlowId(meta.name)}
          existing={(flows ?? []).map((f) => f.id)}
          untitled={(meta.name.trim() || NEW_META.name) === NEW_META.name}
          onCancel={() => setSaveDialog(false)}
          onSave={(id, name) => {
            setSaveDialog(false);
            void saveAs(id, name);
          }}
        />
      )}
      {askView}
      <UpdateDialog updates={updates} />
    </div>
  );
}
