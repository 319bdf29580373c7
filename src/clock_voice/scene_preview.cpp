/*
 * Runs the front end's scene preview. The scene name is mapped to a scene, and a working
 * configuration is built from the given one (normalised) or the stored one, then unmuted with
 * volume capped at 100. The scene plan is resolved from it, and a plan that plays nothing gets an
 * "off" reply without any playback. Otherwise an AudioSceneRequest is filled for a made-up agent
 * with the scene's sample line in the voice language, and play_audio_scene plays it on the clock
 * or on the desktop. The outcome is returned as a JSON reply.
 */
#include "clock_voice/scene_preview.h"

#include <algorithm>

#include "state/app_state.h"
#include "state/shared_stores.h"
#include "clock_voice/audio_scenes.h"
#include "core/language.h"
#include "core/text.h"
#include "device_config/config_mirror.h"
#include "device_config/device_config_store.h"
#include "device_config/normalizer.h"

namespace kh {
namespace {

// One row per clock language; the first row is the fallback.
struct SampleTexts {
  const char* language;
  const char* done;
  const char* confirm;
  const char* notify;
};

constexpr SampleTexts kSamples[] = {
    {"en", "Build completed cleanly with 14 unit tests passing and zero warnings.",
     "Claude is requesting permission to run database migration in workspace. Press knob to approve.",
     "Background deployment finished and all health checks are green."},
    {"de", "Build abgeschlossen mit 14 bestandenen Tests ohne Warnungen.",
     "Claude bittet um Bestätigung für die Datenbankmigration im Arbeitsbereich.",
     "Hintergrund-Deployment abgeschlossen und alle Systemprüfungen sind grün."},
    {"fr", "Compilation terminée avec 14 tests réussis et aucun avertissement.",
     "Claude demande l'autorisation d'exécuter la migration de base de données.",
     "Déploiement en arrière-plan terminé et contrôles de santé validés."},
    {"es", "Compilación completada con 14 pruebas aprobadas sin errores.",
     "Claude solicita aprobación para ejecutar la migración en el espacio de trabajo.",
     "Despliegue en segundo plano finalizado y comprobaciones en verde."},
    {"ko", "빌드가 완료되었습니다. 테스트 14건 모두 통과했습니다.",
     "Claude가 데이터베이스 마이그레이션 실행 승인을 요청했습니다. 노브를 눌러 확인하세요.",
     "백그라운드 배포가 완료되었으며 상태 점검이 모두 정상입니다."},
    {"ja", "ビルドが完了しました。テスト14件がすべて成功しました。",
     "Claudeがデータベース移行コマンドの実行許可を求めています。ダイヤルで確認してください。",
     "バックグラウンドのデプロイが完了し、ヘルスチェックはすべて正常です。"},
    {"zh-CN", "编译已完成，14 项单元测试全部通过，零警告。", "Claude 请求在工作区运行数据库迁移命令，请按旋钮确认。",
     "后台发布任务已完成，健康检查与指标全部正常。"},
    {"zh-TW", "編譯已完成，14 項單元測試全部通過，零警告。", "Claude 請求在工作區執行資料庫遷移指令，請按旋鈕確認。",
     "背景發佈任務已完成，健康檢查與指標全部正常。"},
};

// Any scene other than confirm or notify is reported as "done".
const char* scene_key(AnnouncementScene scene) {
  switch (scene) {
    case AnnouncementScene::confirm: return "confirm";
    case AnnouncementScene::notify: return "notify";
    default: return "done";
  }
}

// An absent text becomes JSON null rather than an empty string.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

AnnouncementScene preview_scene_from_text(const std::string& scene) {
  const std::string key = ascii_lower(trim(scene));
  if (key == "notify") return AnnouncementScene::notify;
  if (key == "confirm") return AnnouncementScene::confirm;
  return AnnouncementScene::done;
}

std::string scene_sample_text(AnnouncementScene scene, const std::string& language) {
  // Normalised, so variant spellings of a listed language find its row.
  const std::string clock_language = normalize_clock_language(language);
  const SampleTexts* row = &kSamples[0];
  for (const auto& candidate : kSamples)
    if (clock_language == candidate.language) row = &candidate;
  switch (scene) {
    case AnnouncementScene::confirm: return row->confirm;
    case AnnouncementScene::notify: return row->notify;
    default: return row->done;
  }
}

Result<nlohmann::ordered_json> preview_audio_scene(AppState& state, const std::string& scene_text,
                                                   const std::optional<DeviceConfigV1>& config) {
  const AnnouncementScene scene = preview_scene_from_text(scene_text);
  // A caller's configuration is normalised before use; the stored snapshot is used as it is.
  DeviceConfigV1 working = config ? normalize_device_config(*config) : device_config_snapshot(state);
  working.audio.muted = false;
  // Muting is cleared so the preview can be heard; volume above 100 is capped.
  working.audio.volume_pct = std::min<std::uint8_t>(working.audio.volume_pct, 100);

  AudioSceneRequest request;
  request.cloud_session = cloud_session_count(state);
  request.settings = settings_snapshot(state);
  request.clock = state.glint_state.read_or(GlintState{});
  request.plan = resolve_audio_scene(scene, working, false, false);

  nlohmann::ordered_json reply = {{"ok", true}, {"scene", scene_key(scene)}};
  // A chime plan without chime_first counts as the scene being off. Every played flag is false and
  // every used field is null.
  if (request.plan.mode == ScenePlanMode::chime && !request.plan.chime_first) {
    reply["mode_applied"] = "off";
    reply["played_on_clock"] = false;
    reply["played_on_mac"] = false;
    reply["voice_used"] = nullptr;
    reply["text_used"] = nullptr;
    reply["chime_used"] = nullptr;
    reply["detail"] = kSceneOffText;
    return reply;
  }
  // Mechanical sound mode is reported as "mechanical" whatever the plan's mode.
  reply["mode_applied"] =
      normalize_sound_mode(working.audio.sound_mode) == "mechanical" ? "mechanical" : scene_mode_name(request.plan.mode);

  request.agent = "TaskLamp";
  request.event_text = scene_sample_text(scene, effective_voice_language(working));
  request.level = "LOW";
  request.config = working;
  request.scene = scene;
  // The clock is tried only when it is connected, not muted and has a volume above 0; otherwise
  // the desktop fallback plays.
  request.try_clock = request.clock.connected && !request.clock.muted && request.clock.volume > 0;
  request.desktop_fallback = true;
  request.preview = true;
  const AudioSceneOutcome outcome = play_audio_scene(state, request);

  const bool played = outcome.played_on_clock || outcome.played_on_mac;
  // Nothing played at a volume above 0 is an error. At volume 0 the reply still succeeds, with
  // played flags false and the silent-preview detail.
  if (!played && working.audio.volume_pct > 0) return fail(kScenePreviewFailedText);
  reply["played_on_clock"] = outcome.played_on_clock;
  reply["played_on_mac"] = outcome.played_on_mac;
  reply["voice_used"] = optional_text(outcome.voice_used);
  reply["text_used"] = optional_text(outcome.text_used);
  reply["chime_used"] = optional_text(outcome.chime_used);
  reply["detail"] = played ? outcome.detail : std::string(kSilentPreviewText);
  return reply;
}

}  // namespace kh
