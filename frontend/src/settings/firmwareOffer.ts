// The firmware update offer of the settings view, kept apart from any drawing: when to ask the
// hub for an offer, which answers still count, and when an update is under way.

export interface FirmwareOffer {
  variant: string;
  current_version: string;
  version: string;
}

export interface OtaSlotsView {
  pull_state?: string;
  pull_progress?: number;
}

// The clock state fields the offer depends on.
export interface FirmwareWatchFields {
  connected: boolean;
  device_mac: string;
  fw_variant: string;
  fw_version: string;
  ota_base_url: string;
  ota_slots?: OtaSlotsView | null;
}

export type CheckFirmware = () => Promise<FirmwareOffer | null>;

const UNDER_WAY = new Set(["downloading", "verifying", "rebooting"]);

export function otaInProgress(snapshot: Pick<FirmwareWatchFields, "ota_slots">): boolean {
  const state = snapshot.ota_slots?.pull_state;
  return state !== undefined && UNDER_WAY.has(state);
}

export function firmwareWatchKey(s: FirmwareWatchFields): string {
  return JSON.stringify([s.connected, s.device_mac, s.fw_variant, s.fw_version, s.ota_base_url]);
}

export function offerLine(offer: FirmwareOffer): string {
  return `${offer.variant} · ${offer.current_version} → ${offer.version}`;
}

export function updateButtonEnabled(busy: boolean, snapshot: FirmwareWatchFields): boolean {
  return !busy && snapshot.connected && !otaInProgress(snapshot);
}

// Re-checks whenever a watched field changes. A held offer is dropped at once; an answer counts
// only while no newer check has started and the watcher is open; failures show nothing.
export function createFirmwareOfferWatcher(check: CheckFirmware, onOffer: (offer: FirmwareOffer | null) => void) {
  let lastKey: string | null = null;
  let generation = 0;
  let open = true;

  return {
    update(snapshot: FirmwareWatchFields): void {
      const key = firmwareWatchKey(snapshot);
      if (!open || key === lastKey) return;
      lastKey = key;
      const mine = ++generation;
      onOffer(null);
      if (!snapshot.connected || !snapshot.fw_variant || !snapshot.fw_version) return;
      check().then(
        (offer) => {
          if (open && mine === generation && offer) onOffer(offer);
        },
        () => undefined,
      );
    },
    close(): void {
      open = false;
    },
  };
}
