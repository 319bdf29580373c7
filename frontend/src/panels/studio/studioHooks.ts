// The studio's shared state pieces: the cloud catalogue as the account sees it, and the one
// desktop preview that plays at a time.
import { useCallback, useEffect, useState } from "react";
import { playAudioBase64, stopAudioPlayback } from "../../audio/playback";
import { fetchStudioVoices, type StudioCatalog } from "../../cloud/studio";
import { errorText } from "../../shell/viewProps";

// Loads whenever the address or the token changes (quietly); `reload(false)` reports failures.
export function useStudioCatalog(baseUrl: string, token: string, enabled: boolean, onError: (text: string) => void) {
  const [catalog, setCatalog] = useState<StudioCatalog | null>(null);
  const [loading, setLoading] = useState(false);
  const reload = useCallback(
    async (quiet: boolean) => {
      if (!enabled) return;
      setLoading(true);
      try {
        setCatalog(await fetchStudioVoices(baseUrl, token));
      } catch (error) {
        if (!quiet) onError(errorText(error));
      } finally {
        setLoading(false);
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [baseUrl, token, enabled],
  );
  useEffect(() => {
    void reload(true);
  }, [reload]);
  return { catalog, loading, reload };
}

// One preview at a time by key: pressing the playing key's button stops it; playback that ends
// or fails clears the key. Playback stops when the owner goes away.
export function usePreviewPlayer(onError: (text: string) => void) {
  const [playing, setPlaying] = useState<string | null>(null);
  useEffect(() => () => stopAudioPlayback(), []);
  const toggle = (key: string, wavB64: string, volumePct: number) => {
    if (playing === key) {
      stopAudioPlayback();
      setPlaying(null);
      return;
    }
    setPlaying(key);
    void playAudioBase64(wavB64, "audio/wav", () => setPlaying((now) => (now === key ? null : now)), volumePct).catch((error) => {
      setPlaying(null);
      onError(errorText(error));
    });
  };
  return { playing, toggle };
}
