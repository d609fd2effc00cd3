{{%AUTOESCAPE context="HTML"}}{{!layout main.tpl}}
    <h2>What is this?</h2>
    <button hx-get="/mailadm/clicked?times=1" hx-swap="outerHTML">Click Me!</button>
