// The recorder panel's small rules: the card's storage figures and the bookmark seconds sent with
// a note.
export interface StorageListing {
  sdcard_free_mb?: number;
  free_kb?: number;
  sdcard_total_mb?: number;
  total_kb?: number;
}

export interface StorageFigures {
  freeMb: number;
  totalMb: number;
  hoursLeft: string;
}

// Free and total megabytes (from MB, else KB / 1024 rounded) and the hours left at 8 KB/s.
export function storageFigures(listing: StorageListing | null): StorageFigures | null {
  if (!listing) return null;
  const mb = (m?: number, k?: number) => (typeof m === "number" ? m : typeof k === "number" ? Math.round(k / 1024) : null);
  const free = mb(listing.sdcard_free_mb, listing.free_kb);
  if (free === null) return null;
  const total = mb(listing.sdcard_total_mb, listing.total_kb) ?? 0;
  return { freeMb: free, totalMb: total, hoursLeft: ((free * 1024) / (8 * 3600)).toFixed(1) };
}

// Notes take whole seconds: fractions are rounded down, so a bookmark at 12.7 s never makes the
// back end refuse the note.
export function wholeSeconds(marks: readonly number[]): number[] {
  return marks.filter((s) => Number.isFinite(s)).map((s) => Math.max(0, Math.floor(s)));
}
