// Why the clock's USB port cannot be opened, with the two ways to access that the README gives.
import type { TextTable } from "../texts";

const JOIN_GROUP = 'sudo usermod -aG dialout "$USER"';
const INSTALL_RULE = "scripts/install-udev-rule";

export function UsbAccessNotice({ t, port, className = "" }: { t: TextTable; port: string; className?: string }) {
  const [before, after = ""] = t.usbAccessBody.split("{port}");
  return (
    <div className={`note warn usb-access ${className}`} role="status" data-testid="usb-access">
      <strong>{t.usbAccessTitle}</strong>
      <p>
        {before}
        <code>{port}</code>
        {after}
      </p>
      <div className="usb-access-way">
        <span>{t.usbAccessGroupStep}</span>
        <code className="command">{JOIN_GROUP}</code>
      </div>
      <div className="usb-access-way">
        <span>{t.usbAccessRuleStep}</span>
        <code className="command">{INSTALL_RULE}</code>
      </div>
    </div>
  );
}
