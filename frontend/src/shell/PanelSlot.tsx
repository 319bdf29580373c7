// The place of a panel that another part of the hub fills; until then it draws nothing.
export function PanelSlot(_props: { name: string; [key: string]: unknown }) {
  return null;
}
