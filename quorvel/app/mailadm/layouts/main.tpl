{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <meta name="description" content="Mail Admin.">
  <title>mailadm</title>
  <script src="/htmx@1.9.2.js" integrity="sha384-L6OqL9pRWyyFU3+/bjdSri+iIphTN/bvYyM37tICVyOJkWZLpP2vGn6VUEXgzg6h" crossorigin="anonymous"></script>
  <link rel="stylesheet" href="/pure-min@3.0.0.css" integrity="sha384-X38yfunGUhNzHpBaEBsWLO+A0HDYOQi8ufWDkZ0k9e0eXz/tH3II7uKZ9msv++Ls" crossorigin="anonymous">
  <link rel="stylesheet" href="/layout.css" crossorigin="anonymous">
  <link rel="apple-touch-icon" sizes="180x180" href="/apple-touch-icon.png">
  <link rel="icon" type="image/png" sizes="32x32" href="/favicon-32x32.png">
  <link rel="icon" type="image/png" sizes="16x16" href="/favicon-16x16.png">
  <link rel="manifest" href="/site.webmanifest">
</head>
<body id="layout" class="content pure-g">
  <nav id="nav" class="pure-u">
    <input type="checkbox" id="menu-toggle">
    <label for="menu-toggle" class="menu-button-container"><span class="menu-button"></span></label>
    <div class="nav-inner">
      <button class="primary-button pure-button">Compose</button>
      <div class="pure-menu">
        <ul class="pure-menu-list">
          <li class="pure-menu-item"><a href="#" class="pure-menu-link">Inbox <span class="email-count">(2)</span></a></li>
          <li class="pure-menu-item"><a href="#" class="pure-menu-link">Important</a></li>
          <li class="pure-menu-item"><a href="#" class="pure-menu-link">Sent</a></li>
          <li class="pure-menu-item"><a href="#" class="pure-menu-link">Drafts</a></li>
          <li class="pure-menu-item"><a href="#" class="pure-menu-link">Trash</a></li>
          <li class="pure-menu-heading">Labels</li>
          <li class="pure-menu-item"><a href="#" class="pure-menu-link"><span class="email-label-personal"></span>Personal</a></li>
          <li class="pure-menu-item"><a href="#" class="pure-menu-link"><span class="email-label-work"></span>Work</a></li>
          <li class="pure-menu-item"><a href="#" class="pure-menu-link"><span class="email-label-travel"></span>Travel</a></li>
        </ul>
      </div>
    </div>
  </nav>

  <div id="list" class="pure-u-1">
    <div class="email-item email-item-selected pure-g">
      <div class="pure-u"><img width="64" height="64" alt="Ada Brennan&#x27;s avatar" class="email-avatar" src="/img/common/ada-avatar.png"></div>
      <div class="pure-u-3-4">
        <h5 class="email-name">Ada Brennan</h5>
        <h4 class="email-subject">Quota raised for the sales team</h4>
        <p class="email-desc">The shared mailboxes of the sales team now hold 50 GB each, as agreed on Monday.</p>
      </div>
    </div>
    <div class="email-item email-item-unread pure-g">
      <div class="pure-u"><img width="64" height="64" alt="Marek Olsen&#x27;s avatar" class="email-avatar" src="/img/common/marek-avatar.png"></div>
      <div class="pure-u-3-4">
        <h5 class="email-name">Marek Olsen</h5>
        <h4 class="email-subject">New alias for support</h4>
        <p class="email-desc">Could you add help@ as an alias of the support mailbox before the launch on Friday?</p>
      </div>
    </div>
    <div class="email-item pure-g">
      <div class="pure-u"><img width="64" height="64" alt="Priya Natarajan&#x27;s avatar" class="email-avatar" src="/img/common/priya-avatar.png"></div>
      <div class="pure-u-3-4">
        <h5 class="email-name">Priya Natarajan</h5>
        <h4 class="email-subject">Spam filter report for March</h4>
        <p class="email-desc">The filter held back 12,480 messages last month, with three false positives reported.</p>
      </div>
    </div>
    <div class="email-item pure-g">
      <div class="pure-u"><img width="64" height="64" alt="Tomás Ferreira&#x27;s avatar" class="email-avatar" src="/img/common/tomas-avatar.png"></div>
      <div class="pure-u-3-4">
        <h5 class="email-name">Tomás Ferreira</h5>
        <h4 class="email-subject">Mailbox for the new intern</h4>
        <p class="email-desc">Lena starts on the first of the month and will need a mailbox and a place on the team list.</p>
      </div>
    </div>
    <div class="email-item pure-g">
      <div class="pure-u"><img width="64" height="64" alt="Helen Kowalski&#x27;s avatar" class="email-avatar" src="/img/common/helen-avatar.png"></div>
      <div class="pure-u-3-4">
        <h5 class="email-name">Helen Kowalski</h5>
        <h4 class="email-subject">Certificate renewal done</h4>
        <p class="email-desc">The mail server certificate was renewed this morning and is valid for another year.</p>
      </div>
    </div>
  </div>

  <section id="main" class="pure-u-1">
{{>content}}
  </section>
</body>
</html>
