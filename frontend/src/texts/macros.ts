// One programmable key of the macro-deck edition, as the clock stores it.
export interface MacroSlot {
  slot: number;
  label: string;
  action: string;
  keys: string;
}
