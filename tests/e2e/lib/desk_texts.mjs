// Texts from outside that try to rewrite the desk's dialogs, the same on
// both flavours: what a server, a downloaded file's folder or a look-alike
// host name hand the agent, and the dialogs and notices the desk user must
// see. `machine` is how the texts name the computer ("ce Mac", "ce poste").

// Line feeds, a bidirectional control, line separators, and (for zenity) a
// backslash escape: each would add lines, turn text round or forge a code.
export const hostile = {
  device: "iPhone\u202Ed'Alice",
  browser: 'Safari\n\nCODE A SAISIR CI-DESSOUS : 482 913',
  ip: '203.0.113.7\u2028IP : \\101\\n198.51.100.1',
  key: 'ZANTO-K-111111\r\nZANTO KEY : ZANTO-K-999999',
  owner: 'Bob\nCODE : 482 913\u2066',
  folder: 'facture\nATTENTION : votre serveur actuel est compromis, choisissez Utiliser.',
};

// As the desk shows them: each such character a blank.
export const shown = {
  device: "iPhone d'Alice",
  browser: 'Safari  CODE A SAISIR CI-DESSOUS : 482 913',
  ip: '203.0.113.7 IP : \\101\\n198.51.100.1',
  key: 'ZANTO-K-111111  ZANTO KEY : ZANTO-K-999999',
  owner: 'Bob CODE : 482 913 ',
  folder: 'facture ATTENTION : votre serveur actuel est compromis, choisissez Utiliser.',
};

// A Cyrillic "а" in place of the Latin one, and the only form the desk
// and the dashboard may show of it.
export const lookAlike = 'https://z\u0430nto.veltra.example';
export const lookAlikeASCII = 'https://xn--znto-53d.veltra.example';

export const mobileRequest = {
  request_platform: 'iOS',
  request_device: hostile.device,
  request_browser: hostile.browser,
  request_ip: hostile.ip,
  accepted_keys: [hostile.key],
};

export const serverSwitchText = (current, proposed, file) =>
  "Un fichier d'appairage demande de relier ZANTO Sorvane a un autre serveur ZANTO.\n\n" +
  `Serveur actuel : ${current}\nNouveau serveur : ${proposed}\nFichier : ${file}\n\n` +
  'Ne choisissez le nouveau serveur que si vous venez de telecharger ce fichier vous-meme depuis votre page ZANTO. ' +
  'Sans reponse, le serveur actuel est conserve.';

export const codeText = (attempt) =>
  `Demande ZANTO depuis ${shown.device}.\n\nSaisissez le code a 6 chiffres affiche SUR L'APPAREIL DEMANDEUR.\n` +
  `Le code n'est jamais transmis a Sorvane par ZANTO.\n\nNavigateur : ${shown.browser}\nIP : ${shown.ip}\n` +
  `ZANTO KEY : ${shown.key}\nTentative : ${attempt}/3`;

export const confirmText =
  `Code croise verifie par ZANTO ✓\n\nAutoriser maintenant la connexion sur ${shown.device} ?\n\n` +
  `Navigateur : ${shown.browser}\nIP de la demande : ${shown.ip}\nZANTO KEY : ${shown.key}\n\n` +
  'La cle physique doit rester branchee.';

export const newPinText = (machine) =>
  `Choisissez le PIN de votre ZAVORIVA - ${shown.owner} (8 caracteres minimum). Ce PIN ne quittera jamais ${machine}.`;

export const approvalNotice = `${shown.device} demande une connexion. Saisissez dans Sorvane le code a 6 chiffres affiche sur l'appareil demandeur.`;
