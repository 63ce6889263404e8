import { IconX } from "@tabler/icons-react";
import { AnimatePresence, m } from "motion/react";
import { useEffect, useRef, useState } from "react";
import { useStore } from "zustand";
import { Button } from "../../components/ui/button";
import { LAYER_ROOT_ATTRIBUTE, useModalLayer } from "../../components/ui/layers";
import { toast } from "../../components/ui/toast";
import { invoke } from "../../lib/bridge";
import { setLanguage, t as translateNow, useT } from "../../lib/i18n";
import { autostart, restartProcess, updater } from "../../lib/platform";
import type { Theme } from "../../lib/theme";
import { appVersion } from "../../lib/window";
import { useApp } from "../store";
import { SegmentedSwitch, SelectButton, SettingsRow, SettingsSection } from "./controls";
import { settingsState, snapshotFrom, type SettingsSnapshot } from "./state";

const EASE = [0.22, 1, 0.36, 1] as const;

const patchSnapshot = (patch: Partial<SettingsSnapshot>) =>
  settingsState.setState((s) => ({ snapshot: { ...s.snapshot, ...patch } }));

/** Asks the platform and the program for the dialog's values; each answer fills its value when it comes. */
export function refreshSettings() {
  autostart
    .isEnabled()
    .then((on) => {
      if (typeof on === "boolean") settingsState.setState({ autostart: on });
    })
    .catch(() => {});
  appVersion()
    .then((version) => {
      if (typeof version === "string") settingsState.setState({ version });
    })
    .catch(() => {});
  invoke("get_settings")
    .then((settings) => settingsState.setState({ snapshot: snapshotFrom(settings) }))
    .catch(() => {});
}

/** Checks for an update; an offered one is downloaded, installed and the program restarted. */
export async function checkForUpdate() {
  if (settingsState.getState().updateStatus === "checking") return;
  settingsState.setState({ updateStatus: "checking" });
  try {
    const update = await updater.check();
    if (update) {
      await updater.downloadAndInstall(update);
      await restartProcess();
    } else {
      toast.success(translateNow("settings.about.upToDate"));
    }
  } catch {
    toast.error(translateNow("settings.about.updateError"));
  } finally {
    settingsState.setState({ updateStatus: "idle" });
  }
}

/** A picker that allows one change at a time and sends nothing for the current value. */
function useGuardedChoice(value: string, send: (v: string) => Promise<unknown>, onFail?: (err: unknown) => void) {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const choose = async (next: string) => {
    if (running.current || next === value) return;
    running.current = true;
    setBusy(true);
    try {
      await send(next);
    } catch (err) {
      onFail?.(err);
    } finally {
      running.current = false;
      setBusy(false);
    }
  };
  return { busy, choose };
}

function Panel({ onClose }: { onClose: () => void }) {
  const { t, language } = useT();
  const theme = useApp((s) => s.theme);
  const setTheme = useApp((s) => s.setTheme);
  const { autostart: autostartOn, version, updateStatus, snapshot } = useStore(settingsState);

  const retention = useGuardedChoice(snapshot.history_retention, async (v) => {
    await invoke("set_history_retention", { retention: v });
    patchSnapshot({ history_retention: v });
  });
  const engine = useGuardedChoice(
    snapshot.stt_engine,
    async (v) => {
      await invoke("set_stt_engine", { engine: v });
      patchSnapshot({ stt_engine: v });
    },
    (err) => console.error("Failed to set STT engine:", err),
  );

  const setAutostart = (on: boolean) => {
    (on ? autostart.enable() : autostart.disable())
      .then(() => settingsState.setState({ autostart: on }))
      .catch(() => {});
  };
  const setPostProcess = (enabled: boolean) => {
    invoke("set_post_process", { enabled })
      .then(() => patchSnapshot({ post_process: enabled }))
      .catch(() => {});
  };
  const setTranslate = (lang: string | null) => {
    invoke("set_translate_to", { lang })
      .then(() => patchSnapshot({ translate_to: lang }))
      .catch(() => {});
  };

  const languageChoice = language === "en" ? "en" : "zh";

  return (
    <>
      <div className="flex items-center justify-between px-6 py-4">
        <h2 id="settings-title" className="text-[15px] font-semibold">
          {t("nav.settings")}
        </h2>
        <button
          type="button"
          aria-label={t("common.close")}
          onClick={onClose}
          data-testid="settings-close"
          className="flex h-7 w-7 cursor-default items-center justify-center rounded-md text-muted-foreground hover:bg-accent hover:text-destructive"
        >
          <IconX size={13} aria-hidden />
        </button>
      </div>
      <div className="flex max-h-[480px] flex-col gap-6 overflow-y-auto px-6 pb-6" data-testid="settings-body">
        <SettingsSection title={t("settings.appearance.title")}>
          <SettingsRow label={t("settings.uiLang.title")} testId="row-language">
            <SelectButton
              testId="pick-language"
              value={languageChoice}
              onChoose={(v) => setLanguage(v)}
              choices={(["zh", "en"] as const).map((v) => ({ value: v, label: t(`settings.uiLang.options.${v}.label`) }))}
            />
          </SettingsRow>
          <SettingsRow label={t("settings.theme.title")} testId="row-theme">
            <SelectButton<Theme>
              testId="pick-theme"
              value={theme}
              onChoose={setTheme}
              choices={(["system", "light", "dark"] as const).map((v) => ({ value: v, label: t(`settings.theme.${v}`) }))}
            />
          </SettingsRow>
        </SettingsSection>
        <SettingsSection title={t("settings.behavior.title")}>
          <SettingsRow
            label={t("settings.behavior.autostart")}
            description={t("settings.behavior.autostartDesc")}
            testId="row-autostart"
          >
            <SegmentedSwitch testId="switch-autostart" value={autostartOn} onChange={setAutostart} />
          </SettingsRow>
          <SettingsRow
            label={t("settings.history.retention")}
            description={t("settings.history.retentionDesc")}
            testId="row-retention"
          >
            <SelectButton
              testId="pick-retention"
              value={snapshot.history_retention}
              disabled={retention.busy}
              onChoose={(v) => void retention.choose(v)}
              choices={(["1d", "7d", "30d", "forever"] as const).map((v) => ({ value: v, label: t(`settings.history.${v}`) }))}
            />
          </SettingsRow>
        </SettingsSection>
        <SettingsSection title={t("settings.sttEngine.title")}>
          <SettingsRow
            label={t("settings.postProcess.format")}
            description={t("settings.postProcess.formatDesc")}
            testId="row-postprocess"
          >
            <SegmentedSwitch testId="switch-postprocess" value={snapshot.post_process} onChange={setPostProcess} />
          </SettingsRow>
          <SettingsRow label={t("settings.sttEngine.title")} testId="row-engine">
            <SelectButton
              testId="pick-engine"
              value={snapshot.stt_engine}
              disabled={engine.busy}
              onChoose={(v) => void engine.choose(v)}
              choices={[
                { value: "doubao", label: t("settings.sttEngine.doubao"), description: t("settings.sttEngine.doubaoDesc") },
                {
                  value: "elevenlabs",
                  label: t("settings.sttEngine.elevenlabs"),
                  description: t("settings.sttEngine.elevenLabsDesc"),
                },
              ]}
            />
          </SettingsRow>
          <SettingsRow label={t("settings.postProcess.translate")} testId="row-translate">
            <SelectButton<string | null>
              testId="pick-translate"
              value={snapshot.translate_to}
              onChoose={setTranslate}
              choices={[
                { value: null, label: t("settings.postProcess.noTranslate") },
                { value: "en", label: t("settings.postProcess.toEnglish") },
                { value: "zh", label: t("settings.postProcess.toChinese") },
              ]}
            />
          </SettingsRow>
        </SettingsSection>
        <SettingsSection title={t("settings.about.title")}>
          <SettingsRow label="Quillmoran" description={version === "" ? "" : `v${version}`} testId="row-about">
            <Button
              variant="outline"
              size="sm"
              data-testid="update-button"
              disabled={updateStatus === "checking"}
              onClick={() => void checkForUpdate()}
              className="w-full"
            >
              {updateStatus === "checking" ? t("settings.about.checking") : t("settings.about.checkUpdate")}
            </Button>
          </SettingsRow>
        </SettingsSection>
      </div>
    </>
  );
}

/** The settings dialog: every change takes effect and is stored at once. */
export function SettingsDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const layer = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (open) refreshSettings();
  }, [open]);
  useModalLayer(open, layer, onClose);

  return (
    <AnimatePresence>
      {open && (
        // The dimming layer is the panel's sibling, not its parent: a fading parent would keep the
        // panel's backdrop blur from seeing the page.
        <div
          key="settings"
          ref={layer}
          {...{ [LAYER_ROOT_ATTRIBUTE]: "" }}
          className="fixed inset-0 z-[60] flex items-center justify-center p-6"
        >
          <m.div
            aria-hidden
            data-testid="settings-backdrop"
            className="absolute inset-0 bg-black/35 dark:bg-black/50"
            initial={{ opacity: 0 }}
            animate={{ opacity: 1 }}
            exit={{ opacity: 0 }}
            transition={{ duration: 0.2, ease: "easeOut" }}
            onClick={onClose}
          />
          <m.div
            role="dialog"
            aria-modal="true"
            aria-labelledby="settings-title"
            data-testid="settings-dialog"
            className="glass-modal relative w-full max-w-[42rem] overflow-hidden shadow-2xl"
            initial={{ opacity: 0, scale: 0.95, y: "2%" }}
            animate={{ opacity: 1, scale: 1, y: "0%" }}
            exit={{ opacity: 0, scale: 0.97, y: "2%" }}
            transition={{ duration: 0.2, ease: EASE }}
          >
            <Panel onClose={onClose} />
          </m.div>
        </div>
      )}
    </AnimatePresence>
  );
}
