{{%AUTOESCAPE context="HTML"}}<button hx-get="/mailadm/clicked?times={{times:x-addone}}" hx-swap="outerHTML">Clicked {{times}} times!</button>
