// What the desk user can do about the server channel: in plain words, what
// failed and what happens next, from the kind of failure the agent names
// (never from its message, which the server line shows as it came), and,
// while nothing can pair this computer, how to pair it.
define('Advice', ({ Base }) => {
const { $, str, setText, net, channel, thisMachine } = Base;

const FAULT_ADVICE = {
  unreachable: 'Centre ZANTO injoignable — nouvel essai automatique',
  timeout: 'Centre ZANTO trop lent à répondre — nouvel essai automatique',
  host_not_found: 'adresse du Centre introuvable — vérifiez-la dans Configuration ; nouvel essai automatique',
  certificate: 'certificat du Centre refusé — connexion bloquée par sécurité ; vérifiez l’adresse ou ' +
    'prévenez votre administrateur ZANTO',
  secure_connection: 'connexion sécurisée au Centre impossible — nouvel essai automatique',
  proxy: 'proxy réseau injoignable — vérifiez les réglages du proxy ; nouvel essai automatique',
  server_error: 'Centre ZANTO en panne ou en maintenance — nouvel essai automatique',
  refused: 'demande refusée par le Centre ZANTO — nouvel essai automatique',
  unreadable_reply: 'réponse du Centre illisible — nouvel essai automatique',
  token_rejected: 'jeton refusé — réassociation en cours',
  address_changed: 'adresse du Centre modifiée — association au nouveau Centre en cours',
  migration: 'nouvelle adresse officielle du Centre — reconnexion en cours',
};

function faultAdvice(s) {
  if (!net(s)) return '';
  if (s.connected && channel(s) !== 'degraded') return '';
  return FAULT_ADVICE[str(s.last_error_kind)] || '';
}

function renderAdvice(s) {
  const text = faultAdvice(s);
  const line = $('server-advice');
  setText(line, text);
  line.hidden = !text;
}

// The origin's login page, when the agent holds a web origin.
function loginPage(s) {
  const server = str(s.server).trim().replace(/\/+$/, '');
  return /^https?:\/\//i.test(server) ? server + '/login.php' : '';
}

// Shown while nothing can pair this computer: no token, no recovery, no
// bootstrap record (or no usable address at all).
function renderPairingGuide(s) {
  const step = str(s.pairing_step);
  const shown = net(s) && !s.paired && (step === 'required' || step === 'not_configured');
  const box = $('pairing-guide');
  box.hidden = !shown;
  if (!shown) return;
  const machine = thisMachine(s);
  setText($('pairing-lead'), step === 'not_configured'
    ? 'Aucune adresse de Centre ZANTO utilisable : indiquez-la dans Configuration, puis associez ' + machine + ' :'
    : machine[0].toUpperCase() + machine.slice(1) + ' n’est pas encore associé au Centre ZANTO. ' +
      'Pour l’associer, au choix :');
  const login = loginPage(s);
  $('pairing-login-at').hidden = !login;
  if (login) {
    const link = $('pairing-login');
    if (link.getAttribute('href') !== login) link.href = login;
    setText(link, login);
  }
}

return { renderAdvice, renderPairingGuide };
});
