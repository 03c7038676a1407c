// The demo chat page: logs on over the server's WebSocket, shows the users and
// groups of the movie (asked again every few seconds, since the server does
// not announce them), joins and leaves groups, sends to a user, a group or
// everyone, and lists what arrives.
import { KestClient, describeCode } from './kest-client/index.js';

const REFRESH_MS = 3000;
const CHAT_SUBJECT = 'chat';
const EVERYONE = '@AllUsers';

const $ = (id) => document.getElementById(id);
let client;
let refreshTimer;
const myGroups = new Set();

function defaultAddress() {
  if (location.protocol !== 'http:' && location.protocol !== 'https:') return '';
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/kest`;
}

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function contentText(message) {
  if (!message.value) return message.content.length ? `(${message.content.length} bytes)` : '';
  const { kind } = message.value;
  return kind === 'string' || kind === 'symbol' ? message.value.text : String(message.value);
}

function show(entry) {
  const list = $('messages');
  list.append(entry);
  list.scrollTop = list.scrollHeight;
}

function showNotice(text) {
  show(element('li', 'notice', text));
}

function showMessage(from, recipients, body, mine) {
  const li = element('li', mine ? 'mine' : '');
  const head = element('div');
  const to = recipients.map((r) => (r === EVERYONE ? 'everyone' : r)).join(', ');
  head.append(element('span', 'from', from), element('span', 'to', `to ${to}`));
  li.append(head, element('div', 'body', body));
  show(li);
}

function setStatus(text) {
  $('status').textContent = text;
}

function fillNames(list, names, render) {
  list.replaceChildren(...names.map(render));
}

function refreshRecipients(users, groups) {
  const to = $('to');
  const chosen = to.value;
  const options = [new Option('Everyone', EVERYONE)];
  for (const u of users) if (u !== client.userName) options.push(new Option(u, u));
  for (const g of groups) if (g !== EVERYONE) options.push(new Option(g, g));
  to.replaceChildren(...options);
  if (options.some((o) => o.value === chosen)) to.value = chosen;
}

async function refresh() {
  if (!client?.connected) return;
  try {
    const [members, groupList] = await Promise.all([
      client.command('GetGroupMembers', EVERYONE),
      client.command('GetGroupList'),
    ]);
    const users = (members.value?.toJS() ?? []).slice(1);
    const groups = (groupList.value?.toJS() ?? []).filter((g) => g !== EVERYONE);
    fillNames($('users'), users, (u) => element('li', u === client.userName ? 'me' : '', u));
    fillNames($('groups'), groups, (g) => {
      const li = element('li');
      li.append(element('span', myGroups.has(g) ? 'me' : '', g));
      const button = element('button', 'quiet', myGroups.has(g) ? 'Leave' : 'Join');
      button.type = 'button';
      button.onclick = () => (myGroups.has(g) ? leave(g) : join(g));
      li.append(button);
      return li;
    });
    refreshRecipients(users, groups);
  } catch (error) {
    if (client?.connected) showNotice(`Could not list users and groups: ${error.message}`);
  }
}

// Joins (or leaves) a group and keeps the page's own list of them: a user
// below the administrators' level may not ask the server for it.
async function changeGroup(name, joining) {
  const [subject, verb] = joining ? ['JoinGroup', 'join'] : ['LeaveGroup', 'leave'];
  try {
    await client.command(subject, name);
    if (joining) myGroups.add(name);
    else myGroups.delete(name);
    showNotice(`You ${joining ? 'joined' : 'left'} ${name}.`);
  } catch (error) {
    showNotice(`Could not ${verb} ${name}: ${describeCode(error.code)}`);
  }
  refresh();
}

const join = (name) => changeGroup(name, true);
const leave = (name) => changeGroup(name, false);

function arrived(message) {
  if (message.isReply || message.senderID === client.userName) return;
  if (message.senderID === 'System') {
    showNotice(`${message.subject}: ${contentText(message)}`);
    return;
  }
  showMessage(message.senderID, message.recipients, contentText(message), false);
}

function showLogon(error) {
  clearInterval(refreshTimer);
  $('chat').hidden = true;
  $('logon').hidden = false;
  $('logon-button').disabled = false;
  $('logon-error').textContent = error ?? '';
}

async function logOn(event) {
  event.preventDefault();
  $('logon-button').disabled = true;
  $('logon-error').textContent = '';
  const movie = $('movie').value;
  const user = $('user').value;
  try {
    setStatus('Connecting…');
    client = await KestClient.connect($('url').value);
    client.on('message', arrived);
    client.on('close', () => {
      setStatus('Disconnected');
      showLogon('The connection closed.');
    });
    await client.logon(movie, user, $('password').value);
  } catch (error) {
    client?.close();
    setStatus('Not connected');
    showLogon(error.code ? `Logon refused: ${describeCode(error.code)}` : String(error.message ?? error));
    return;
  }
  myGroups.clear();
  $('messages').replaceChildren();
  $('logon').hidden = true;
  $('chat').hidden = false;
  setStatus(`${user} in ${movie}`);
  showNotice(`Logged on to ${movie} as ${user}.`);
  refresh();
  refreshTimer = setInterval(refresh, REFRESH_MS);
  $('text').focus();
}

function send(event) {
  event.preventDefault();
  const text = $('text').value;
  const to = $('to').value;
  if (!text || !client?.connected) return;
  client.send(to, CHAT_SUBJECT, text);
  showMessage('You', [to], text, true);
  $('text').value = '';
}

$('url').value = defaultAddress();
$('logon').addEventListener('submit', logOn);
$('send').addEventListener('submit', send);
$('join').addEventListener('submit', (event) => {
  event.preventDefault();
  let name = $('group-name').value.trim();
  if (!name.startsWith('@')) name = `@${name}`;
  $('group-name').value = '';
  join(name);
});
$('logoff').addEventListener('click', () => client?.close());
